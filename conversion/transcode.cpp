#include "transcode.h"

const char utf8_bom[4] = "\xEF\xBB\xBF";
const char line_end[3] = "\r\n";
const char output_footer[] = "\n-- \nVelkaro Quillmar - View and convert nfo files.";

void transcode_stream(FILE* input, FILE* output) {
    fputs(utf8_bom, output);
    for (int c; (c = fgetc(input)) != EOF;) {
        if (c == '\r') continue;
        if (c == '\n')
            fputs(line_end, output);
        else if (c > 0x7C)
            fputs(char_map[c - 0x7D], output);
        else
            fputc(c, output);
    }
    fputs(output_footer, output);
}
