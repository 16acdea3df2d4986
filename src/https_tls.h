#pragma once
// The one server TLS context that all HTTPS listeners share, made from the
// certificate and key in the configuration directory, reference counted by
// the TCP services that open HTTPS ports.
#include "tls_wrapper.h"

// 0 when a context exists afterwards (made now or shared), -1 on failure.
int https_ssl_init();
// Releases one reference: 1 when there was no context, else 0.
int https_ssl_uninit();
tls_ctx* https_get_tls_ctx();
