#pragma once
// The no-signal picture of the capture channels.
//
// Minimal form: no picture is loaded or shown yet; the functions answer as
// the platform adapter's would when nothing needs doing. The adapter's
// no-signal picture module replaces this one.

// The loaded picture's handle, or 0 once loaded; -1 on failure.
int LoadUserPic();
// Releases the picture; always -1.
int FreeUserPic();
int SetUserPic(int group);
int SetUserPic(int group, unsigned colour);
void EnableUserPic(int group);
void DisableUserPic(int group);
