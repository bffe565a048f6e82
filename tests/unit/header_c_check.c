/*
 * Compiles the public header as C and records the layouts the C compiler
 * gives it. The layout test (C++) reads this table, so a header that lays a
 * structure out differently in C than published fails there. The file is
 * also compiled as C90 (without linking) to keep the header usable from
 * older C code.
 */
#include <skf/skf.h>

#include "header_layout_list.h"

#define SKF_C_SIZE(type, expected) {"sizeof(" #type ")", sizeof(type), (size_t)(expected)},
#define SKF_C_OFFSET(type, member, expected) \
  {"offsetof(" #type ", " #member ")", offsetof(type, member), (size_t)(expected)},
#define SKF_C_UNSIGNED(type, expected) \
  {"unsignedness of " #type, (size_t)((type)-1 > (type)0), (size_t)(expected)},

const struct skf_layout_entry skf_c_layout[] = {
    SKF_LAYOUT_SIZES(SKF_C_SIZE) SKF_LAYOUT_OFFSETS(SKF_C_OFFSET)
        SKF_LAYOUT_UNSIGNEDNESS(SKF_C_UNSIGNED)};

const size_t skf_c_layout_count = sizeof(skf_c_layout) / sizeof(skf_c_layout[0]);
