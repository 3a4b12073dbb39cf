// The MS-DOS compatible error report: the external FPU-interrupt line on the interrupt
// controller. Apart from the frame so that the device headers and the CPU's headers stay
// out of each other's way.
#include "devices/device_registry.h"

void x87_raise_irq13() { device_registry.active_pic->raise_irq(13); }
