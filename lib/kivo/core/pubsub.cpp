/*
 * Keeps subscriptions as a singly linked list of heap nodes guarded by a normal mutex. Subscribe
 * pushes a node at the head, unsubscribe unlinks the node whose embedded subscription matches the
 * handle, and publish walks the list calling each callback with the message.
 */
#include "kivo/core/pubsub.h"

#include <stdlib.h>

#include "kivo/core/check.h"
#include "kivo/core/mutex.h"

namespace {

// The subscription is the first member: its address is the handle given out.
struct KivoPubSubNode {
    KivoPubSubSubscription subscription;
    KivoPubSubNode* next;
};

} // namespace

struct KivoPubSub {
    KivoPubSubNode* items;
    KivoMutex* mutex;
};

static void lock(KivoPubSub* pubsub) {
    // Waits without limit; any failure to take or give the mutex stops the program through
    // kivo_check.
    kivo_check(kivo_mutex_acquire(pubsub->mutex, KivoWaitForever) == KivoStatusOk);
}

static void unlock(KivoPubSub* pubsub) {
    kivo_check(kivo_mutex_release(pubsub->mutex) == KivoStatusOk);
}

KivoPubSub* kivo_pubsub_alloc(void) {
    KivoPubSub* pubsub = (KivoPubSub*)malloc(sizeof(KivoPubSub));
    pubsub->mutex = kivo_mutex_alloc(KivoMutexTypeNormal);
    return pubsub;
}

void kivo_pubsub_free(KivoPubSub* pubsub) {
    kivo_check(pubsub);
    kivo_check(pubsub->items == nullptr);
    kivo_mutex_free(pubsub->mutex);
    free(pubsub);
}

KivoPubSubSubscription* kivo_pubsub_subscribe(KivoPubSub* pubsub, KivoPubSubCallback callback, void* callback_context) {
    kivo_check(pubsub);
    kivo_check(callback);
    lock(pubsub);
    KivoPubSubNode* node = (KivoPubSubNode*)malloc(sizeof(KivoPubSubNode));
    node->subscription.callback = callback;
    node->subscription.callback_context = callback_context;
    node->next = pubsub->items;
    pubsub->items = node;
    unlock(pubsub);
    return &node->subscription;
}

void kivo_pubsub_unsubscribe(KivoPubSub* pubsub, KivoPubSubSubscription* pubsub_subscription) {
    kivo_assert(pubsub);
    kivo_assert(pubsub_subscription);
    lock(pubsub);
    bool found = false;
    // Walks pointer-to-link, so removing the head and removing an inner node use the same splice.
    for(KivoPubSubNode** link = &pubsub->items; *link; link = &(*link)->next) {
        KivoPubSubNode* node = *link;
        if(&node->subscription == pubsub_subscription) {
            *link = node->next;
            free(node);
            found = true;
            break;
        }
    }
    unlock(pubsub);
    // An unknown handle stops the program, but only after the mutex has been released.
    kivo_check(found);
}

void kivo_pubsub_publish(KivoPubSub* pubsub, void* message) {
    kivo_check(pubsub);
    lock(pubsub);
    // The hub's non-recursive mutex stays held while the callbacks run, so a callback that
    // subscribes, unsubscribes or publishes on this hub would block on its own lock.
    for(KivoPubSubNode* node = pubsub->items; node; node = node->next) {
        node->subscription.callback(message, node->subscription.callback_context);
    }
    unlock(pubsub);
}
