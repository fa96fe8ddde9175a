#pragma once

// How the Windows seam matches a wildcard pattern against a name, shared with the Wine test's
// helper that asks it of patterns Wine's own matching takes otherwise.

// True when name matches pattern as FindFirstFileW takes one (FsRtlIsNameInExpression after its
// "?" has become DOS_QM): "*" any run of units; "?" one unit, or nothing before a period or at the
// end of the name; letter case aside. FindFirstFileW also matches a long name through its 8.3
// short name ("*.nfo" finds "notes.nfo_old" as "NOTES~1.NFO"), so each match is checked against
// the pattern again.
bool name_matches(const wchar_t* pattern, const wchar_t* name);
