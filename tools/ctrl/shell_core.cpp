#include "ctrl.h"
void ctrl_shell__main(struct corv_config *) {}
