/* A program that uses an installed libskf: lists the tokens present. */
#include <stdio.h>

#include <skf/skf.h>

#ifndef SKF_BUILT_SKF_EnumDev
#error "skf/skf_built.h did not come with the installed header"
#endif

int main(void) {
  ULONG size = 0;
  ULONG rc = SKF_EnumDev(TRUE, NULL, &size);
  printf("SKF_EnumDev: 0x%08lX, %lu bytes\n", (unsigned long)rc, (unsigned long)size);
  return rc == SAR_OK ? 0 : 1;
}
