#include "run.h"

#include "../desktop/chooser.h"
#include "../platform/platform.h"
#include "transcode.h"

#include <cstdio>
#include <cstring>

const char* input_path;

static char output_path[output_path_capacity];

static const char message_caption[] = "Quillmar";
// The messages are stored in code page 1250: B3 is "ł", B9 is "ą".
static const char message_no_file[] = "Brak pliku.";
static const char message_write_error[] = "B\xB3\xB9"
                                          "d zapisu.";
static const char message_read_error[] = "B\xB3\xB9"
                                         "d odczytu.";

static const char temp_file_name[] = "NFO_in_temp.txt";
static const size_t temp_folder_capacity = 500;
static_assert(temp_folder_capacity - 1 + sizeof temp_file_name <= sizeof output_path,
              "the fallback's path fits output_path");

// The private file that becomes the output once it is complete.
static char private_path[private_path_capacity];

// Opens the output beside the input; a path that does not fit output_path counts as not creatable.
static FILE* create_output_beside_input(FILE* input) {
    int length = snprintf(output_path, sizeof output_path, "%s.txt", input_path);
    if (length < 0 || size_t(length) >= sizeof output_path) return nullptr;
    return platform_create_output(output_path, input, output_place::beside_input, private_path);
}

// Opens "NFO_in_temp.txt" in the temporary folder, whose path replaces output_path.
static FILE* create_output_in_temp_folder(FILE* input) {
    if (!platform_temp_folder(output_path, temp_folder_capacity)) return nullptr;
    strcat(output_path, temp_file_name);
    return platform_create_output(output_path, input, output_place::shared_temp_folder,
                                  private_path);
}

int main(int argc, char** argv) {
    platform_start_run();
    if (argc > 1)
        input_path = platform_input_argument(argv[1]);
    else if (!choose_input_file())
        return 0;

    FILE* input = platform_open_input(input_path);
    if (!input) {
        platform_show_error(message_caption, message_no_file);
        return 0;
    }
    FILE* output = create_output_beside_input(input);
    if (!output) output = create_output_in_temp_folder(input);
    if (!output) {
        fclose(input);
        platform_show_error(message_caption, message_write_error);
        return 0;
    }

    // transcode_stream buffers in blocks of its own; unbuffered streams pass each block straight
    // to the system instead of copying it through a second buffer.
    setvbuf(input, nullptr, _IONBF, 0);
    setvbuf(output, nullptr, _IONBF, 0);
    transcode_stream(input, output);

    bool read_failed = ferror(input);
    fclose(input);
    bool write_failed = ferror(output);
    if (read_failed || write_failed) {
        // A partial output would look complete in an editor; leave none behind.
        platform_discard_output(output, private_path);
        platform_show_error(message_caption,
                            write_failed ? message_write_error : message_read_error);
        return 0;
    }
    // A full disk may only show when the output is made durable and closed.
    if (!platform_finish_output(output, private_path, output_path)) {
        platform_show_error(message_caption, message_write_error);
        return 0;
    }
    platform_open_with_default_program(output_path);
    return 0;
}
