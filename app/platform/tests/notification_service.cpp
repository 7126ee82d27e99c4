#include "app/platform/tests/notification_service.hpp"
