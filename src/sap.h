#pragma once
// SAP announcements of the UDP MPEG-TS outputs.
//
// Minimal form: no announcements are sent yet. The SAP sender replaces this
// module.

// Marks the announcements for rebuilding from the current settings.
void sap_update();
