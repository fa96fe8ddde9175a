#include "chooser.h"

#include "../conversion/run.h"
#include "../platform/platform.h"

const char input_file_filter[37] = "NFO  \0*.NFO;\0All *.*\0*.*\0Text\0*.TXT\0";
char chosen_file_name[chosen_path_capacity];

bool choose_input_file() {
    // Cleared on every call so the dialog never offers an earlier path.
    chosen_file_name[0] = '\0';
    if (!platform_choose_file(input_file_filter, chosen_file_name, sizeof chosen_file_name))
        return false;
    input_path = chosen_file_name;
    return true;
}
