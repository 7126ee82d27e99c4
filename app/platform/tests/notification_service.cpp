#include "notification_service.hpp"
