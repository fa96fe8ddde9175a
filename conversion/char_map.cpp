#include "char_map.h"

// One slot per input byte from char_map_first (0x7D) to 0xFF: the UTF-8 bytes of its character,
// NUL-padded to four. Code page 852, except 0xDD and 0xDE (the half blocks of code page 437) and
// 0xFF (an apostrophe).
constexpr char char_map[char_map_slots][4] = {
    /* 0x7D } U+007D */ "}",
    /* 0x7E ~ U+007E */ "~",
    /* 0x7F DEL U+007F */ "\x7F",
    /* 0x80 Ç U+00C7 */ "\xC3\x87",
    /* 0x81 ü U+00FC */ "\xC3\xBC",
    /* 0x82 é U+00E9 */ "\xC3\xA9",
    /* 0x83 â U+00E2 */ "\xC3\xA2",
    /* 0x84 ä U+00E4 */ "\xC3\xA4",
    /* 0x85 ů U+016F */ "\xC5\xAF",
    /* 0x86 ć U+0107 */ "\xC4\x87",
    /* 0x87 ç U+00E7 */ "\xC3\xA7",
    /* 0x88 ł U+0142 */ "\xC5\x82",
    /* 0x89 ë U+00EB */ "\xC3\xAB",
    /* 0x8A Ő U+0150 */ "\xC5\x90",
    /* 0x8B ő U+0151 */ "\xC5\x91",
    /* 0x8C î U+00EE */ "\xC3\xAE",
    /* 0x8D Ź U+0179 */ "\xC5\xB9",
    /* 0x8E Ä U+00C4 */ "\xC3\x84",
    /* 0x8F Ć U+0106 */ "\xC4\x86",
    /* 0x90 É U+00C9 */ "\xC3\x89",
    /* 0x91 Ĺ U+0139 */ "\xC4\xB9",
    /* 0x92 ĺ U+013A */ "\xC4\xBA",
    /* 0x93 ô U+00F4 */ "\xC3\xB4",
    /* 0x94 ö U+00F6 */ "\xC3\xB6",
    /* 0x95 Ľ U+013D */ "\xC4\xBD",
    /* 0x96 ľ U+013E */ "\xC4\xBE",
    /* 0x97 Ś U+015A */ "\xC5\x9A",
    /* 0x98 ś U+015B */ "\xC5\x9B",
    /* 0x99 Ö U+00D6 */ "\xC3\x96",
    /* 0x9A Ü U+00DC */ "\xC3\x9C",
    /* 0x9B Ť U+0164 */ "\xC5\xA4",
    /* 0x9C ť U+0165 */ "\xC5\xA5",
    /* 0x9D Ł U+0141 */ "\xC5\x81",
    /* 0x9E × U+00D7 */ "\xC3\x97",
    /* 0x9F č U+010D */ "\xC4\x8D",
    /* 0xA0 á U+00E1 */ "\xC3\xA1",
    /* 0xA1 í U+00ED */ "\xC3\xAD",
    /* 0xA2 ó U+00F3 */ "\xC3\xB3",
    /* 0xA3 ú U+00FA */ "\xC3\xBA",
    /* 0xA4 Ą U+0104 */ "\xC4\x84",
    /* 0xA5 ą U+0105 */ "\xC4\x85",
    /* 0xA6 Ž U+017D */ "\xC5\xBD",
    /* 0xA7 ž U+017E */ "\xC5\xBE",
    /* 0xA8 Ę U+0118 */ "\xC4\x98",
    /* 0xA9 ę U+0119 */ "\xC4\x99",
    /* 0xAA ¬ U+00AC */ "\xC2\xAC",
    /* 0xAB ź U+017A */ "\xC5\xBA",
    /* 0xAC Č U+010C */ "\xC4\x8C",
    /* 0xAD ş U+015F */ "\xC5\x9F",
    /* 0xAE « U+00AB */ "\xC2\xAB",
    /* 0xAF » U+00BB */ "\xC2\xBB",
    /* 0xB0 ░ U+2591 */ "\xE2\x96\x91",
    /* 0xB1 ▒ U+2592 */ "\xE2\x96\x92",
    /* 0xB2 ▓ U+2593 */ "\xE2\x96\x93",
    /* 0xB3 │ U+2502 */ "\xE2\x94\x82",
    /* 0xB4 ┤ U+2524 */ "\xE2\x94\xA4",
    /* 0xB5 Á U+00C1 */ "\xC3\x81",
    /* 0xB6 Â U+00C2 */ "\xC3\x82",
    /* 0xB7 Ě U+011A */ "\xC4\x9A",
    /* 0xB8 Ş U+015E */ "\xC5\x9E",
    /* 0xB9 ╣ U+2563 */ "\xE2\x95\xA3",
    /* 0xBA ║ U+2551 */ "\xE2\x95\x91",
    /* 0xBB ╗ U+2557 */ "\xE2\x95\x97",
    /* 0xBC ╝ U+255D */ "\xE2\x95\x9D",
    /* 0xBD Ż U+017B */ "\xC5\xBB",
    /* 0xBE ż U+017C */ "\xC5\xBC",
    /* 0xBF ┐ U+2510 */ "\xE2\x94\x90",
    /* 0xC0 └ U+2514 */ "\xE2\x94\x94",
    /* 0xC1 ┴ U+2534 */ "\xE2\x94\xB4",
    /* 0xC2 ┬ U+252C */ "\xE2\x94\xAC",
    /* 0xC3 ├ U+251C */ "\xE2\x94\x9C",
    /* 0xC4 ─ U+2500 */ "\xE2\x94\x80",
    /* 0xC5 ┼ U+253C */ "\xE2\x94\xBC",
    /* 0xC6 Ă U+0102 */ "\xC4\x82",
    /* 0xC7 ă U+0103 */ "\xC4\x83",
    /* 0xC8 ╚ U+255A */ "\xE2\x95\x9A",
    /* 0xC9 ╔ U+2554 */ "\xE2\x95\x94",
    /* 0xCA ╩ U+2569 */ "\xE2\x95\xA9",
    /* 0xCB ╦ U+2566 */ "\xE2\x95\xA6",
    /* 0xCC ╠ U+2560 */ "\xE2\x95\xA0",
    /* 0xCD ═ U+2550 */ "\xE2\x95\x90",
    /* 0xCE ╬ U+256C */ "\xE2\x95\xAC",
    /* 0xCF ¤ U+00A4 */ "\xC2\xA4",
    /* 0xD0 đ U+0111 */ "\xC4\x91",
    /* 0xD1 Đ U+0110 */ "\xC4\x90",
    /* 0xD2 Ď U+010E */ "\xC4\x8E",
    /* 0xD3 Ë U+00CB */ "\xC3\x8B",
    /* 0xD4 ď U+010F */ "\xC4\x8F",
    /* 0xD5 Ň U+0147 */ "\xC5\x87",
    /* 0xD6 Í U+00CD */ "\xC3\x8D",
    /* 0xD7 Î U+00CE */ "\xC3\x8E",
    /* 0xD8 ě U+011B */ "\xC4\x9B",
    /* 0xD9 ┘ U+2518 */ "\xE2\x94\x98",
    /* 0xDA ┌ U+250C */ "\xE2\x94\x8C",
    /* 0xDB █ U+2588 */ "\xE2\x96\x88",
    /* 0xDC ▄ U+2584 */ "\xE2\x96\x84",
    /* 0xDD ▌ U+258C */ "\xE2\x96\x8C",
    /* 0xDE ▐ U+2590 */ "\xE2\x96\x90",
    /* 0xDF ▀ U+2580 */ "\xE2\x96\x80",
    /* 0xE0 Ó U+00D3 */ "\xC3\x93",
    /* 0xE1 ß U+00DF */ "\xC3\x9F",
    /* 0xE2 Ô U+00D4 */ "\xC3\x94",
    /* 0xE3 Ń U+0143 */ "\xC5\x83",
    /* 0xE4 ń U+0144 */ "\xC5\x84",
    /* 0xE5 ň U+0148 */ "\xC5\x88",
    /* 0xE6 Š U+0160 */ "\xC5\xA0",
    /* 0xE7 š U+0161 */ "\xC5\xA1",
    /* 0xE8 Ŕ U+0154 */ "\xC5\x94",
    /* 0xE9 Ú U+00DA */ "\xC3\x9A",
    /* 0xEA ŕ U+0155 */ "\xC5\x95",
    /* 0xEB Ű U+0170 */ "\xC5\xB0",
    /* 0xEC ý U+00FD */ "\xC3\xBD",
    /* 0xED Ý U+00DD */ "\xC3\x9D",
    /* 0xEE ţ U+0163 */ "\xC5\xA3",
    /* 0xEF ´ U+00B4 */ "\xC2\xB4",
    /* 0xF0 SHY U+00AD */ "\xC2\xAD",
    /* 0xF1 ˝ U+02DD */ "\xCB\x9D",
    /* 0xF2 ˛ U+02DB */ "\xCB\x9B",
    /* 0xF3 ˇ U+02C7 */ "\xCB\x87",
    /* 0xF4 ˘ U+02D8 */ "\xCB\x98",
    /* 0xF5 § U+00A7 */ "\xC2\xA7",
    /* 0xF6 ÷ U+00F7 */ "\xC3\xB7",
    /* 0xF7 ¸ U+00B8 */ "\xC2\xB8",
    /* 0xF8 ° U+00B0 */ "\xC2\xB0",
    /* 0xF9 ¨ U+00A8 */ "\xC2\xA8",
    /* 0xFA ˙ U+02D9 */ "\xCB\x99",
    /* 0xFB ű U+0171 */ "\xC5\xB1",
    /* 0xFC Ř U+0158 */ "\xC5\x98",
    /* 0xFD ř U+0159 */ "\xC5\x99",
    /* 0xFE ■ U+25A0 */ "\xE2\x96\xA0",
    /* 0xFF ' U+0027 */ "'",
};

// Copies text, up to its NUL, to the front of slot and returns how many bytes that was.
static constexpr unsigned char copy_text(std::array<unsigned char, 4>& slot, const char* text) {
    unsigned char count = 0;
    for (; text[count]; ++count)
        slot[count] = text[count];
    return count;
}

// CR gives nothing, LF the line end, the bytes below char_map_first themselves, and the rest their
// char_map slot.
static constexpr std::array<std::array<unsigned char, 4>, 256> derive_byte_output() {
    std::array<std::array<unsigned char, 4>, 256> table{};
    for (int b = 0; b < 256; ++b) {
        std::array<unsigned char, 4>& slot = table[b];
        if (b == '\r')
            slot[3] = 0;
        else if (b == '\n')
            slot[3] = copy_text(slot, line_end);
        else if (b >= char_map_first)
            slot[3] = copy_text(slot, char_map[b - char_map_first]);
        else {
            slot[0] = b;
            slot[3] = 1;
        }
    }
    return table;
}

constexpr std::array<std::array<unsigned char, 4>, 256> byte_output = derive_byte_output();

// Column k holds byte k of each slot from 0x80 on, 0 past its text's end.
static constexpr std::array<std::array<unsigned char, 128>, 3> derive_high_byte_columns() {
    std::array<std::array<unsigned char, 128>, 3> columns{};
    for (int i = 0; i < 128; ++i)
        for (int k = 0; k < 3; ++k)
            columns[k][i] = k < byte_output[0x80 + i][3] ? byte_output[0x80 + i][k] : 0;
    return columns;
}

alignas(64) constexpr std::array<std::array<unsigned char, 128>, 3> high_byte_columns =
    derive_high_byte_columns();
