// The one loaded flash image; its pieces are DOS blocks, 0 while not allocated.
#include "board/image.h"

FlashImage flash_image = {{0, 0, 0, 0}};
