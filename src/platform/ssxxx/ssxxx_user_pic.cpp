#include "ssxxx_user_pic.h"

int LoadUserPic() { return 0; }
int FreeUserPic() { return -1; }
int SetUserPic(int) { return 0; }
int SetUserPic(int, unsigned) { return 0; }
void EnableUserPic(int) {}
void DisableUserPic(int) {}
