#pragma once
// Publish/subscribe hubs: an owner publishes messages to every subscribed callback,
// most recent subscriber first, in the publisher's thread.
#include "kivo/core/base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*KivoPubSubCallback)(const void* message, void* context);

typedef struct {
    KivoPubSubCallback callback;
    void* callback_context;
} KivoPubSubSubscription;

typedef struct KivoPubSub KivoPubSub;

KivoPubSub* kivo_pubsub_alloc(void);
// Frees an idle hub; every subscription must have been removed.
void kivo_pubsub_free(KivoPubSub* pubsub);
KivoPubSubSubscription* kivo_pubsub_subscribe(KivoPubSub* pubsub, KivoPubSubCallback callback, void* callback_context);
void kivo_pubsub_unsubscribe(KivoPubSub* pubsub, KivoPubSubSubscription* pubsub_subscription);
// Calls every subscriber before returning. Callbacks must not subscribe, unsubscribe
// or publish on the same hub. Not from interrupts.
void kivo_pubsub_publish(KivoPubSub* pubsub, void* message);

#ifdef __cplusplus
}
#endif
