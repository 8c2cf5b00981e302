#include "firmware_applications_u5/applications.h"

// Service entry points. A service is added by enabling its row below and adding its
// library to DEPS in CMakeLists.txt; rows are started in table order.
extern "C" {
int32_t storage_srv(void* context);
int32_t power_srv_app(void* context);
int32_t back_display_srv(void* context);
int32_t front_display_srv(void* context);
int32_t gui_srv(void* context);
int32_t update_executor_srv(void* context);
}

// Each table ends with an empty row, which is not counted, so that a table may be empty.
const PendrixInternalApplication PENDRIX_SERVICES[] = {
    {storage_srv, "StorageSrv", "storage", 8192, PendrixInternalApplicationFlagDefault},
    {power_srv_app, "PowerSrv", "power_srv", 2048, PendrixInternalApplicationFlagDefault},
    {back_display_srv, "BackDisplaySrv", "back_display", 4096, PendrixInternalApplicationFlagDefault},
    {front_display_srv, "FrontDisplaySrv", "front_display", 4096, PendrixInternalApplicationFlagDefault},
    {gui_srv, "Gui", "gui", 8192, PendrixInternalApplicationFlagDefault},
    {update_executor_srv, "UpdateExecutorSvc", "update_executor", 2048, PendrixInternalApplicationFlagDefault},
    {},
};
const size_t PENDRIX_SERVICES_COUNT = sizeof(PENDRIX_SERVICES) / sizeof(PENDRIX_SERVICES[0]) - 1;

const PendrixInternalOnStartHook PENDRIX_ON_SYSTEM_START[] = {
    {},
};
const size_t PENDRIX_ON_SYSTEM_START_COUNT =
    sizeof(PENDRIX_ON_SYSTEM_START) / sizeof(PENDRIX_ON_SYSTEM_START[0]) - 1;
