#include "url_to_sdp.h"

void sdp_manager_clear() {}
