#pragma once
// A WSDL subset of the ONVIF device and media services for python3-zeep:
// the operations the system tests ask, the bindings
// {http://www.onvif.org/ver10/device/wsdl}DeviceBinding and ...MediaBinding.
// Reply types end in xs:any where devices may say more.
extern const char* const k_onvif_test_wsdl;
// The start of a python3-zeep client: arguments WSDL, host, port and the
// admin password; `signed` (UsernameToken digest) and `plain` clients, the
// base URL "http://host:port/onvif/" and the binding names DB and MB.
extern const char* const k_onvif_zeep_prologue;
