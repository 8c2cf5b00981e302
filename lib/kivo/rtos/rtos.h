#pragma once
// The kernel interface the firmware is written against: tasks, queues, semaphores,
// mutexes, event groups, stream buffers, software timers, task notifications,
// critical sections and the tick. Names, types and calling conventions are the
// usual FreeRTOS ones. This header belongs to the firmware; which kernel
// implements it is the build's choice: on the host the simulated CPU of the host
// platform's kernel layer (exactly one task runs at a time, the highest-priority
// ready task runs, time is virtual, one tick = 1 ms), on the device a kernel port
// for the Cortex-M33. No firmware source includes a kernel's own headers.
//
// The storage types of statically created objects (StaticTask_t and the others)
// are opaque and sized here; a kernel that implements this interface checks at
// build time that its control blocks fit.
//
// Kernel configuration of this system: 32 priorities (0..31), 1000 Hz tick,
// preemption with time slicing, 2 thread-local pointer slots, 3 notification
// indexes, 24 usable event-group bits, static allocation only.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Basic types and constants
// ---------------------------------------------------------------------------
typedef long BaseType_t;
typedef unsigned long UBaseType_t;
typedef uint32_t TickType_t;
typedef uint32_t StackType_t;
typedef uint32_t EventBits_t;

#define pdFALSE ((BaseType_t)0)
#define pdTRUE ((BaseType_t)1)
#define pdPASS (pdTRUE)
#define pdFAIL (pdFALSE)
#define errQUEUE_EMPTY ((BaseType_t)0)
#define errQUEUE_FULL ((BaseType_t)0)

#define portMAX_DELAY ((TickType_t)0xFFFFFFFFUL)
#define portTICK_PERIOD_MS ((TickType_t)1)
#define pdMS_TO_TICKS(ms) ((TickType_t)(ms))

#define configMAX_PRIORITIES 32
#define configTICK_RATE_HZ 1000
#define configMAX_TASK_NAME_LEN 32
#define configNUM_THREAD_LOCAL_STORAGE_POINTERS 2
#define configTASK_NOTIFICATION_ARRAY_ENTRIES 3
#define configTIMER_TASK_PRIORITY 2
#define configTIMER_QUEUE_LENGTH 32
#define configTIMER_SERVICE_TASK_NAME "TimersSrv"
#define configIDLE_TASK_NAME "(-_-)"
#define tskIDLE_PRIORITY ((UBaseType_t)0)

// Opaque storage the caller supplies for statically created objects. The handle of
// a statically created object is the address of its storage.
typedef struct {
    void* pvDummy[24];
} StaticTask_t;
typedef struct {
    void* pvDummy[20];
} StaticQueue_t;
typedef StaticQueue_t StaticSemaphore_t;
typedef struct {
    void* pvDummy[8];
} StaticEventGroup_t;
typedef struct {
    void* pvDummy[16];
} StaticStreamBuffer_t;
typedef StaticStreamBuffer_t StaticMessageBuffer_t;
typedef struct {
    void* pvDummy[16];
} StaticTimer_t;

typedef struct tskTaskControlBlock* TaskHandle_t;
typedef struct QueueDefinition* QueueHandle_t;
typedef QueueHandle_t SemaphoreHandle_t;
typedef struct EventGroupDef_t* EventGroupHandle_t;
typedef struct StreamBufferDef_t* StreamBufferHandle_t;
typedef struct tmrTimerControl* TimerHandle_t;

typedef void (*TaskFunction_t)(void* pvParameters);
typedef void (*TimerCallbackFunction_t)(TimerHandle_t xTimer);
typedef void (*PendedFunction_t)(void* pvParameter1, uint32_t ulParameter2);

// ---------------------------------------------------------------------------
// Port layer: interrupts, critical sections, yielding
// ---------------------------------------------------------------------------
// Critical sections mask every interrupt that may call the kernel (the most
// urgent interrupts, priority values below 5, still run) and hold back task
// switches until the outermost exit. They nest.
void vPortEnterCritical(void);
void vPortExitCritical(void);
// Raises the interrupt mask and returns the previous one (for interrupt handlers
// and for code that must also work with interrupts already masked).
uint32_t ulSetInterruptMask(void);
void vClearInterruptMask(uint32_t ulMask);
// Disables / enables every interrupt (the processor's global interrupt mask).
void vPortDisableInterrupts(void);
void vPortEnableInterrupts(void);
// Yields the processor to the next ready task of the same or higher priority.
void vPortYield(void);
// Requests a task switch on return from the current interrupt (when xSwitch is
// non-zero). Outside interrupts it is a yield.
void vPortYieldFromISR(BaseType_t xSwitch);
// pdTRUE while an interrupt handler runs.
BaseType_t xPortIsInsideInterrupt(void);
// pdTRUE while interrupts are masked (critical section, raised mask or disabled).
BaseType_t xPortIsInterruptMasked(void);
// Busy-waits the given number of microseconds on the processor's clock (the task
// keeps the processor; interrupts and time slicing go on).
void vPortBusyWaitMicroseconds(uint32_t ulMicroseconds);
// The processor's cycle counter (160 MHz). Each read takes a little processor time,
// so a loop that polls it always advances.
uint32_t ulPortGetCycleCount(void);
#define portCPU_CLOCK_HZ 160000000UL
// Exception number of the running handler (the processor's IPSR: 16 + interrupt
// line for an interrupt), 0 in thread mode.
uint32_t ulPortGetActiveException(void);
// Stops the processor for good, with interrupts disabled (the end of the crash
// path). Does not return.
void vPortHaltSystem(void) __attribute__((noreturn));
// Stack guard of the memory protection unit. `switched_in` runs whenever a task gets
// the processor, with the lowest address of its stack (the guard is armed there);
// `overflow` runs as the memory-management fault when the running task has written
// below its stack, and does not return.
typedef void (*PortStackHook_t)(void* pvStackStart);
void vPortSetStackGuardHooks(PortStackHook_t xSwitchedIn, PortStackHook_t xOverflow);

#define portYIELD() vPortYield()
#define portYIELD_FROM_ISR(x) vPortYieldFromISR((BaseType_t)(x))
#define portEND_SWITCHING_ISR(x) vPortYieldFromISR((BaseType_t)(x))
#define portDISABLE_INTERRUPTS() vPortDisableInterrupts()
#define portENABLE_INTERRUPTS() vPortEnableInterrupts()
#define portSET_INTERRUPT_MASK_FROM_ISR() ulSetInterruptMask()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(x) vClearInterruptMask(x)
#define taskYIELD() vPortYield()
#define taskENTER_CRITICAL() vPortEnterCritical()
#define taskEXIT_CRITICAL() vPortExitCritical()
#define taskENTER_CRITICAL_FROM_ISR() ulSetInterruptMask()
#define taskEXIT_CRITICAL_FROM_ISR(x) vClearInterruptMask(x)
#define taskDISABLE_INTERRUPTS() vPortDisableInterrupts()
#define taskENABLE_INTERRUPTS() vPortEnableInterrupts()

// Heap of the kernel's users (supplied by the core's memory manager).
void* pvPortMalloc(size_t xSize);
void vPortFree(void* pv);

// ---------------------------------------------------------------------------
// Tasks
// ---------------------------------------------------------------------------
typedef enum {
    eRunning = 0,
    eReady,
    eBlocked,
    eSuspended,
    eDeleted,
    eInvalid,
} eTaskState;

typedef enum {
    eNoAction = 0,
    eSetBits,
    eIncrement,
    eSetValueWithOverwrite,
    eSetValueWithoutOverwrite,
} eNotifyAction;

#define taskSCHEDULER_SUSPENDED ((BaseType_t)0)
#define taskSCHEDULER_NOT_STARTED ((BaseType_t)1)
#define taskSCHEDULER_RUNNING ((BaseType_t)2)

// Creates a task whose control block and stack the caller supplies; the handle is
// pxTaskBuffer. A task of higher priority than the caller runs before this returns
// (when the scheduler runs). ulStackDepth is in StackType_t words.
TaskHandle_t xTaskCreateStatic(
    TaskFunction_t pxTaskCode,
    const char* pcName,
    uint32_t ulStackDepth,
    void* pvParameters,
    UBaseType_t uxPriority,
    StackType_t* puxStackBuffer,
    StaticTask_t* pxTaskBuffer);
// Deletes a task (NULL: the caller). The caller-supplied memory is not touched
// afterwards; the caller may free it.
void vTaskDelete(TaskHandle_t xTaskToDelete);
void vTaskSuspend(TaskHandle_t xTaskToSuspend);
void vTaskResume(TaskHandle_t xTaskToResume);
BaseType_t xTaskResumeFromISR(TaskHandle_t xTaskToResume);
void vTaskDelay(TickType_t xTicksToDelay);
BaseType_t xTaskDelayUntil(TickType_t* pxPreviousWakeTime, TickType_t xTimeIncrement);
void vTaskPrioritySet(TaskHandle_t xTask, UBaseType_t uxNewPriority);
UBaseType_t uxTaskPriorityGet(TaskHandle_t xTask);
UBaseType_t uxTaskPriorityGetFromISR(TaskHandle_t xTask);
eTaskState eTaskGetState(TaskHandle_t xTask);
char* pcTaskGetName(TaskHandle_t xTaskToQuery);
// Minimum free stack the task has had, in StackType_t words. On the host this is
// measured on the host stack that runs the task (the supplied device stack buffer
// is not used there).
UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t xTask);
UBaseType_t uxTaskGetNumberOfTasks(void);

void vTaskStartScheduler(void);
void vTaskSuspendAll(void);
BaseType_t xTaskResumeAll(void);
BaseType_t xTaskGetSchedulerState(void);
TaskHandle_t xTaskGetCurrentTaskHandle(void);
TaskHandle_t xTaskGetIdleTaskHandle(void);
TickType_t xTaskGetTickCount(void);
TickType_t xTaskGetTickCountFromISR(void);

void vTaskSetThreadLocalStoragePointer(TaskHandle_t xTaskToSet, BaseType_t xIndex, void* pvValue);
void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t xTaskToQuery, BaseType_t xIndex);

// Task notifications (indexes 0..2).
BaseType_t xTaskGenericNotify(
    TaskHandle_t xTaskToNotify,
    UBaseType_t uxIndexToNotify,
    uint32_t ulValue,
    eNotifyAction eAction,
    uint32_t* pulPreviousNotificationValue);
BaseType_t xTaskGenericNotifyFromISR(
    TaskHandle_t xTaskToNotify,
    UBaseType_t uxIndexToNotify,
    uint32_t ulValue,
    eNotifyAction eAction,
    uint32_t* pulPreviousNotificationValue,
    BaseType_t* pxHigherPriorityTaskWoken);
BaseType_t xTaskGenericNotifyWait(
    UBaseType_t uxIndexToWaitOn,
    uint32_t ulBitsToClearOnEntry,
    uint32_t ulBitsToClearOnExit,
    uint32_t* pulNotificationValue,
    TickType_t xTicksToWait);
uint32_t ulTaskGenericNotifyTake(UBaseType_t uxIndexToWaitOn, BaseType_t xClearCountOnExit, TickType_t xTicksToWait);
void vTaskGenericNotifyGiveFromISR(
    TaskHandle_t xTaskToNotify,
    UBaseType_t uxIndexToNotify,
    BaseType_t* pxHigherPriorityTaskWoken);
BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear);
uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear, uint32_t ulBitsToClear);

#define tskDEFAULT_INDEX_TO_NOTIFY 0
#define xTaskNotify(t, v, a) xTaskGenericNotify((t), tskDEFAULT_INDEX_TO_NOTIFY, (v), (a), NULL)
#define xTaskNotifyIndexed(t, i, v, a) xTaskGenericNotify((t), (i), (v), (a), NULL)
#define xTaskNotifyFromISR(t, v, a, w) xTaskGenericNotifyFromISR((t), tskDEFAULT_INDEX_TO_NOTIFY, (v), (a), NULL, (w))
#define xTaskNotifyIndexedFromISR(t, i, v, a, w) xTaskGenericNotifyFromISR((t), (i), (v), (a), NULL, (w))
#define xTaskNotifyWait(ce, cx, pv, tw) xTaskGenericNotifyWait(tskDEFAULT_INDEX_TO_NOTIFY, (ce), (cx), (pv), (tw))
#define xTaskNotifyWaitIndexed(i, ce, cx, pv, tw) xTaskGenericNotifyWait((i), (ce), (cx), (pv), (tw))
#define xTaskNotifyGive(t) xTaskGenericNotify((t), tskDEFAULT_INDEX_TO_NOTIFY, 0, eIncrement, NULL)
#define ulTaskNotifyTake(c, tw) ulTaskGenericNotifyTake(tskDEFAULT_INDEX_TO_NOTIFY, (c), (tw))
#define xTaskNotifyStateClear(t) xTaskGenericNotifyStateClear((t), tskDEFAULT_INDEX_TO_NOTIFY)

// Memory of the kernel's own tasks, supplied by the application.
void vApplicationGetIdleTaskMemory(
    StaticTask_t** ppxIdleTaskTCBBuffer,
    StackType_t** ppxIdleTaskStackBuffer,
    uint32_t* pulIdleTaskStackSize);
void vApplicationGetTimerTaskMemory(
    StaticTask_t** ppxTimerTaskTCBBuffer,
    StackType_t** ppxTimerTaskStackBuffer,
    uint32_t* pulTimerTaskStackSize);

// ---------------------------------------------------------------------------
// Queues, semaphores and mutexes
// ---------------------------------------------------------------------------
#define queueSEND_TO_BACK ((BaseType_t)0)
#define queueSEND_TO_FRONT ((BaseType_t)1)
#define queueOVERWRITE ((BaseType_t)2)

#define queueQUEUE_TYPE_BASE ((uint8_t)0U)
#define queueQUEUE_TYPE_MUTEX ((uint8_t)1U)
#define queueQUEUE_TYPE_COUNTING_SEMAPHORE ((uint8_t)2U)
#define queueQUEUE_TYPE_BINARY_SEMAPHORE ((uint8_t)3U)
#define queueQUEUE_TYPE_RECURSIVE_MUTEX ((uint8_t)4U)

QueueHandle_t xQueueGenericCreateStatic(
    UBaseType_t uxQueueLength,
    UBaseType_t uxItemSize,
    uint8_t* pucQueueStorage,
    StaticQueue_t* pxStaticQueue,
    uint8_t ucQueueType);
QueueHandle_t xQueueCreateMutexStatic(uint8_t ucQueueType, StaticQueue_t* pxStaticQueue);
QueueHandle_t xQueueCreateCountingSemaphoreStatic(
    UBaseType_t uxMaxCount,
    UBaseType_t uxInitialCount,
    StaticQueue_t* pxStaticQueue);
void vQueueDelete(QueueHandle_t xQueue);
BaseType_t xQueueGenericReset(QueueHandle_t xQueue, BaseType_t xNewQueue);

BaseType_t xQueueGenericSend(
    QueueHandle_t xQueue,
    const void* pvItemToQueue,
    TickType_t xTicksToWait,
    BaseType_t xCopyPosition);
BaseType_t xQueueGenericSendFromISR(
    QueueHandle_t xQueue,
    const void* pvItemToQueue,
    BaseType_t* pxHigherPriorityTaskWoken,
    BaseType_t xCopyPosition);
BaseType_t xQueueGiveFromISR(QueueHandle_t xQueue, BaseType_t* pxHigherPriorityTaskWoken);
BaseType_t xQueueReceive(QueueHandle_t xQueue, void* pvBuffer, TickType_t xTicksToWait);
BaseType_t xQueueReceiveFromISR(QueueHandle_t xQueue, void* pvBuffer, BaseType_t* pxHigherPriorityTaskWoken);
BaseType_t xQueuePeek(QueueHandle_t xQueue, void* pvBuffer, TickType_t xTicksToWait);
// Takes a semaphore or mutex (mutexes apply priority inheritance).
BaseType_t xQueueSemaphoreTake(QueueHandle_t xQueue, TickType_t xTicksToWait);
BaseType_t xQueueTakeMutexRecursive(QueueHandle_t xMutex, TickType_t xTicksToWait);
BaseType_t xQueueGiveMutexRecursive(QueueHandle_t xMutex);
TaskHandle_t xQueueGetMutexHolder(QueueHandle_t xSemaphore);
TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t xSemaphore);
UBaseType_t uxQueueMessagesWaiting(QueueHandle_t xQueue);
UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t xQueue);
UBaseType_t uxQueueSpacesAvailable(QueueHandle_t xQueue);
UBaseType_t uxQueueGetQueueLength(QueueHandle_t xQueue); // capacity (max count of a semaphore)
UBaseType_t uxQueueGetQueueItemSize(QueueHandle_t xQueue);
uint8_t ucQueueGetQueueType(QueueHandle_t xQueue);

#define xQueueCreateStatic(len, size, storage, buf) \
    xQueueGenericCreateStatic((len), (size), (storage), (buf), queueQUEUE_TYPE_BASE)
#define xQueueSend(q, item, tw) xQueueGenericSend((q), (item), (tw), queueSEND_TO_BACK)
#define xQueueSendToBack(q, item, tw) xQueueGenericSend((q), (item), (tw), queueSEND_TO_BACK)
#define xQueueSendToFront(q, item, tw) xQueueGenericSend((q), (item), (tw), queueSEND_TO_FRONT)
#define xQueueOverwrite(q, item) xQueueGenericSend((q), (item), 0, queueOVERWRITE)
#define xQueueSendFromISR(q, item, w) xQueueGenericSendFromISR((q), (item), (w), queueSEND_TO_BACK)
#define xQueueSendToBackFromISR(q, item, w) xQueueGenericSendFromISR((q), (item), (w), queueSEND_TO_BACK)
#define xQueueSendToFrontFromISR(q, item, w) xQueueGenericSendFromISR((q), (item), (w), queueSEND_TO_FRONT)
#define xQueueReset(q) xQueueGenericReset((q), pdFALSE)

#define xSemaphoreCreateBinaryStatic(buf) \
    xQueueGenericCreateStatic(1, 0, NULL, (buf), queueQUEUE_TYPE_BINARY_SEMAPHORE)
#define xSemaphoreCreateCountingStatic(max, initial, buf) xQueueCreateCountingSemaphoreStatic((max), (initial), (buf))
#define xSemaphoreCreateMutexStatic(buf) xQueueCreateMutexStatic(queueQUEUE_TYPE_MUTEX, (buf))
#define xSemaphoreCreateRecursiveMutexStatic(buf) xQueueCreateMutexStatic(queueQUEUE_TYPE_RECURSIVE_MUTEX, (buf))
#define xSemaphoreTake(s, tw) xQueueSemaphoreTake((s), (tw))
#define xSemaphoreGive(s) xQueueGenericSend((QueueHandle_t)(s), NULL, 0, queueSEND_TO_BACK)
#define xSemaphoreTakeRecursive(m, tw) xQueueTakeMutexRecursive((m), (tw))
#define xSemaphoreGiveRecursive(m) xQueueGiveMutexRecursive((m))
#define xSemaphoreGiveFromISR(s, w) xQueueGiveFromISR((QueueHandle_t)(s), (w))
#define xSemaphoreTakeFromISR(s, w) xQueueReceiveFromISR((QueueHandle_t)(s), NULL, (w))
#define xSemaphoreGetMutexHolder(s) xQueueGetMutexHolder((s))
#define xSemaphoreGetMutexHolderFromISR(s) xQueueGetMutexHolderFromISR((s))
#define uxSemaphoreGetCount(s) uxQueueMessagesWaiting((QueueHandle_t)(s))
#define vSemaphoreDelete(s) vQueueDelete((QueueHandle_t)(s))

// ---------------------------------------------------------------------------
// Event groups (24 usable bits; bits 24..31 are reserved)
// ---------------------------------------------------------------------------
EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* pxEventGroupBuffer);
void vEventGroupDelete(EventGroupHandle_t xEventGroup);
// Returns the bits after setting (bits consumed by woken waiters are already gone).
EventBits_t xEventGroupSetBits(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToSet);
// Returns the bits before clearing.
EventBits_t xEventGroupClearBits(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToClear);
// Interrupt forms: the operation is handed to the timer task; pdFAIL when its
// command queue is full.
BaseType_t xEventGroupSetBitsFromISR(
    EventGroupHandle_t xEventGroup,
    EventBits_t uxBitsToSet,
    BaseType_t* pxHigherPriorityTaskWoken);
BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t xEventGroup, EventBits_t uxBitsToClear);
EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t xEventGroup);
// Returns the bits when the condition was met (before any clearing), or the bits
// at the time-out.
EventBits_t xEventGroupWaitBits(
    EventGroupHandle_t xEventGroup,
    EventBits_t uxBitsToWaitFor,
    BaseType_t xClearOnExit,
    BaseType_t xWaitForAllBits,
    TickType_t xTicksToWait);
#define xEventGroupGetBits(g) xEventGroupClearBits((g), 0)

// ---------------------------------------------------------------------------
// Stream buffers (one writer and one reader at a time)
// ---------------------------------------------------------------------------
// pucStreamBufferStorageArea must hold xBufferSizeBytes + 1 bytes; the buffer
// holds up to xBufferSizeBytes bytes. A blocked reader wakes once
// xTriggerLevelBytes are available.
StreamBufferHandle_t xStreamBufferGenericCreateStatic(
    size_t xBufferSizeBytes,
    size_t xTriggerLevelBytes,
    BaseType_t xIsMessageBuffer,
    uint8_t* pucStreamBufferStorageArea,
    StaticStreamBuffer_t* pxStaticStreamBuffer);
void vStreamBufferDelete(StreamBufferHandle_t xStreamBuffer);
size_t xStreamBufferSend(
    StreamBufferHandle_t xStreamBuffer,
    const void* pvTxData,
    size_t xDataLengthBytes,
    TickType_t xTicksToWait);
size_t xStreamBufferSendFromISR(
    StreamBufferHandle_t xStreamBuffer,
    const void* pvTxData,
    size_t xDataLengthBytes,
    BaseType_t* pxHigherPriorityTaskWoken);
size_t xStreamBufferReceive(
    StreamBufferHandle_t xStreamBuffer,
    void* pvRxData,
    size_t xBufferLengthBytes,
    TickType_t xTicksToWait);
size_t xStreamBufferReceiveFromISR(
    StreamBufferHandle_t xStreamBuffer,
    void* pvRxData,
    size_t xBufferLengthBytes,
    BaseType_t* pxHigherPriorityTaskWoken);
size_t xStreamBufferBytesAvailable(StreamBufferHandle_t xStreamBuffer);
size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t xStreamBuffer);
BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t xStreamBuffer);
BaseType_t xStreamBufferIsFull(StreamBufferHandle_t xStreamBuffer);
BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t xStreamBuffer, size_t xTriggerLevel);
size_t xStreamBufferGetTriggerLevel(StreamBufferHandle_t xStreamBuffer);
BaseType_t xStreamBufferReset(StreamBufferHandle_t xStreamBuffer);
#define xStreamBufferCreateStatic(size, trigger, storage, buf) \
    xStreamBufferGenericCreateStatic((size), (trigger), pdFALSE, (storage), (buf))

// ---------------------------------------------------------------------------
// Software timers (callbacks run in the timer task "TimersSrv", priority 2)
// ---------------------------------------------------------------------------
#define tmrCOMMAND_EXECUTE_CALLBACK_FROM_ISR ((BaseType_t)-2)
#define tmrCOMMAND_EXECUTE_CALLBACK ((BaseType_t)-1)
#define tmrCOMMAND_START_DONT_TRACE ((BaseType_t)0)
#define tmrCOMMAND_START ((BaseType_t)1)
#define tmrCOMMAND_RESET ((BaseType_t)2)
#define tmrCOMMAND_STOP ((BaseType_t)3)
#define tmrCOMMAND_CHANGE_PERIOD ((BaseType_t)4)
#define tmrCOMMAND_DELETE ((BaseType_t)5)
#define tmrFIRST_FROM_ISR_COMMAND ((BaseType_t)6)
#define tmrCOMMAND_START_FROM_ISR ((BaseType_t)6)
#define tmrCOMMAND_RESET_FROM_ISR ((BaseType_t)7)
#define tmrCOMMAND_STOP_FROM_ISR ((BaseType_t)8)
#define tmrCOMMAND_CHANGE_PERIOD_FROM_ISR ((BaseType_t)9)

TimerHandle_t xTimerCreateStatic(
    const char* pcTimerName,
    TickType_t xTimerPeriodInTicks,
    UBaseType_t uxAutoReload,
    void* pvTimerID,
    TimerCallbackFunction_t pxCallbackFunction,
    StaticTimer_t* pxTimerBuffer);
// Sends a command to the timer task's queue (32 entries), waiting up to
// xTicksToWait for room (interrupt commands never wait). A zero period is a
// kernel assertion.
BaseType_t xTimerGenericCommand(
    TimerHandle_t xTimer,
    BaseType_t xCommandID,
    TickType_t xOptionalValue,
    BaseType_t* pxHigherPriorityTaskWoken,
    TickType_t xTicksToWait);
void* pvTimerGetTimerID(TimerHandle_t xTimer);
void vTimerSetTimerID(TimerHandle_t xTimer, void* pvNewID);
BaseType_t xTimerIsTimerActive(TimerHandle_t xTimer);
const char* pcTimerGetName(TimerHandle_t xTimer);
TickType_t xTimerGetPeriod(TimerHandle_t xTimer);
TickType_t xTimerGetExpiryTime(TimerHandle_t xTimer);
TaskHandle_t xTimerGetTimerDaemonTaskHandle(void);
// Runs a function in the timer task.
BaseType_t xTimerPendFunctionCall(
    PendedFunction_t xFunctionToPend,
    void* pvParameter1,
    uint32_t ulParameter2,
    TickType_t xTicksToWait);
BaseType_t xTimerPendFunctionCallFromISR(
    PendedFunction_t xFunctionToPend,
    void* pvParameter1,
    uint32_t ulParameter2,
    BaseType_t* pxHigherPriorityTaskWoken);

#define xTimerStart(t, tw) xTimerGenericCommand((t), tmrCOMMAND_START, xTaskGetTickCount(), NULL, (tw))
#define xTimerStop(t, tw) xTimerGenericCommand((t), tmrCOMMAND_STOP, 0U, NULL, (tw))
#define xTimerChangePeriod(t, p, tw) xTimerGenericCommand((t), tmrCOMMAND_CHANGE_PERIOD, (p), NULL, (tw))
#define xTimerDelete(t, tw) xTimerGenericCommand((t), tmrCOMMAND_DELETE, 0U, NULL, (tw))
#define xTimerReset(t, tw) xTimerGenericCommand((t), tmrCOMMAND_RESET, xTaskGetTickCount(), NULL, (tw))
#define xTimerStartFromISR(t, w) \
    xTimerGenericCommand((t), tmrCOMMAND_START_FROM_ISR, xTaskGetTickCountFromISR(), (w), 0U)
#define xTimerStopFromISR(t, w) xTimerGenericCommand((t), tmrCOMMAND_STOP_FROM_ISR, 0, (w), 0U)
#define xTimerChangePeriodFromISR(t, p, w) xTimerGenericCommand((t), tmrCOMMAND_CHANGE_PERIOD_FROM_ISR, (p), (w), 0U)
#define xTimerResetFromISR(t, w) \
    xTimerGenericCommand((t), tmrCOMMAND_RESET_FROM_ISR, xTaskGetTickCountFromISR(), (w), 0U)

#ifdef __cplusplus
}
#endif
