/* inf_check.exe INF: opens the INF through the system's setupapi.dll as a Windows 95-style INF
 * and reports what the installer would find in it: the models and install sections, every section
 * the install names (CopyFiles, AddReg, LogConfig) and the ones every install reads (Version,
 * Strings, SourceDisksNames, SourceDisksFiles, DestinationDirs), and each file to copy with its
 * disk and destination. Exit status 0 when all of it is there, 1 with the reason otherwise.
 * No C runtime: the few setupapi and kernel32 functions are declared here. */

typedef unsigned long DWORD;
typedef int BOOL;
typedef void* HANDLE;
// Filled in by setupapi and only handed back to it here, so the field order and sizes must match
// what the library writes.
typedef struct {
  void* Inf;
  void* CurrentInf;
  unsigned Section;
  unsigned Line;
} InfContext; /* setupapi's INFCONTEXT */

#define WINAPI __attribute__((stdcall))
#define INF_STYLE_WIN4 2
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define INVALID_HANDLE ((HANDLE)-1)

extern "C" {
HANDLE WINAPI SetupOpenInfFileA(const char* file, const char* inf_class, DWORD style, unsigned* error_line);
void WINAPI SetupCloseInfFile(HANDLE inf);
long WINAPI SetupGetLineCountA(HANDLE inf, const char* section);
BOOL WINAPI SetupFindFirstLineA(HANDLE inf, const char* section, const char* key, InfContext* context);
BOOL WINAPI SetupFindNextLine(const InfContext* in, InfContext* out);
BOOL WINAPI SetupFindNextMatchLineA(const InfContext* in, const char* key, InfContext* out);
BOOL WINAPI SetupGetStringFieldA(const InfContext* context, DWORD index, char* buffer, DWORD size, DWORD* needed);
DWORD WINAPI SetupGetFieldCount(const InfContext* context);
const char* WINAPI GetCommandLineA(void);
HANDLE WINAPI GetStdHandle(DWORD which);
BOOL WINAPI WriteFile(HANDLE file, const void* data, DWORD size, DWORD* written, void* overlapped);
void WINAPI ExitProcess(unsigned code) __attribute__((noreturn));
DWORD WINAPI GetLastError(void);
void Start(void);
}

// kText is both the size of the text buffers and the size passed to setupapi when a field is read,
// so the two change together.
enum { kText = 256, kMaxSections = 32 };

static unsigned length(const char* s) {
  unsigned n = 0;
  while (s[n]) ++n;
  return n;
}
// The terminator is compared like any other character, so "Abc" equals "ABC" while "Ab" differs
// from "ABC" at the third step.
static int same(const char* a, const char* b) { /* ASCII, any case */
  for (;; ++a, ++b) {
    char x = *a >= 'a' && *a <= 'z' ? (char)(*a - 32) : *a, y = *b >= 'a' && *b <= 'z' ? (char)(*b - 32) : *b;
    if (x != y) return 0;
    if (!x) return 1;
  }
}
// Checks no length. The one caller copies a section name that is a literal or came from a kText
// buffer, so it fits a row of sections.
static void copy(char* to, const char* from) {
  while ((*to++ = *from++)) {
  }
}
static void say(const char* s) {
  // WriteFile needs somewhere to put the count when no overlapped structure is given, although the
  // count is not used.
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s, length(s), &written, 0);
}
// Fills the buffer from its end, lowest digit first: 305 puts '5' at index 10, '0' at 9 and '3' at
// 8, and prints from there. The do loop runs once even for 0, and a 32-bit value needs at most ten
// digits.
static void say_number(unsigned long v) {
  char digits[12];
  int i = 11;
  digits[i] = 0;
  do digits[--i] = (char)('0' + v % 10), v /= 10;
  while (v);
  say(digits + i);
}
// Ends the process, so callers go on after a check without handling the failed case.
[[noreturn]] static void refuse(const char* what, const char* name) {
  say("inf_check: ");
  say(what);
  say(name);
  say("\r\n");
  ExitProcess(1);
}

static HANDLE inf;
// The first section_count rows hold the names already reported by require.
static char sections[kMaxSections][kText];
static unsigned section_count;

/* Field index of the line at context, or refused. */
static void field(const InfContext* c, DWORD index, char* into, const char* section) {
  // A field that is absent, or too long for kText characters with its terminator, ends the run
  // here. Index 0 is the line's key and values start at 1; into must hold kText characters.
  if (!SetupGetStringFieldA(c, index, into, kText, 0)) refuse("a field cannot be read in section ", section);
}

/* A section that must exist and hold lines; noted once for the report. */
static void require(const char* section) {
  // The count is -1 for a section that does not exist and 0 for an empty one, so one test refuses
  // both.
  long lines = SetupGetLineCountA(inf, section);
  unsigned i;
  if (lines <= 0) refuse("no lines in section ", section);
  // Looks for a repeat before testing for room: with 32 names noted, a known name still passes and
  // only a new one is refused.
  for (i = 0; i < section_count; ++i)
    if (same(sections[i], section)) return;
  if (section_count == kMaxSections) refuse("too many sections", "");
  copy(sections[section_count++], section);
  say("section [");
  say(section);
  say("]: ");
  say_number((unsigned long)lines);
  say(" lines\r\n");
}

/* Every section named in the fields of the install section's lines with this key. */
static void named_sections(const char* install, const char* key, void (*each)(const char*)) {
  InfContext c;
  char name[kText];
  // An install section without this key is accepted; the key is optional.
  if (!SetupFindFirstLineA(inf, install, key, &c)) return;
  do {
    // The callback runs in the middle of this walk, which is undisturbed because each callback
    // searches with a context of its own. The search then moves on to the next line with the same
    // key, so a key may appear on several lines.
    DWORD n = SetupGetFieldCount(&c), i;
    for (i = 1; i <= n; ++i) {
      field(&c, i, name, install);
      if (name[0]) each(name);
    }
  } while (SetupFindNextMatchLineA(&c, key, &c));
}

static void copy_files(const char* section) {
  InfContext c, d;
  char file[kText], text[kText];
  require(section);
  // The section's own entry in DestinationDirs comes first, DefaultDestDir second; having neither
  // is an error before any file is looked at.
  if (!SetupFindFirstLineA(inf, "DestinationDirs", section, &d) &&
      !SetupFindFirstLineA(inf, "DestinationDirs", "DefaultDestDir", &d))
    refuse("no destination folder for ", section);
  // A null key matches the first line whatever its key. The result needs no test because require
  // has already refused an empty section.
  SetupFindFirstLineA(inf, section, 0, &c);
  do {
    field(&c, 1, file, section);
    // Follows the file to its disk: the file name is a key in SourceDisksFiles, field 1 there is
    // the disk's number, and that number must be a key in SourceDisksNames.
    if (!SetupFindFirstLineA(inf, "SourceDisksFiles", file, &d)) refuse("not in [SourceDisksFiles]: ", file);
    field(&d, 1, text, "SourceDisksFiles");
    if (!SetupFindFirstLineA(inf, "SourceDisksNames", text, &d)) refuse("no such disk in [SourceDisksNames]: ", text);
    say("copies ");
    say(file);
    say(" from disk ");
    say(text);
    // The destination is looked up again because d was reused for the disk searches. One of the
    // two lookups succeeds, as the check above the loop has shown.
    if (!SetupFindFirstLineA(inf, "DestinationDirs", section, &d)) SetupFindFirstLineA(inf, "DestinationDirs", "DefaultDestDir", &d);
    field(&d, 1, text, "DestinationDirs");
    say(" to folder ");
    say(text);
    say("\r\n");
  } while (SetupFindNextLine(&c, &c));
}

static void add_reg(const char* section) {
  InfContext c;
  char text[kText];
  DWORD i, n;
  require(section);
  SetupFindFirstLineA(inf, section, 0, &c);
  do {
    say("registry:");
    for (i = 1, n = SetupGetFieldCount(&c); i <= n; ++i) {
      field(&c, i, text, section);
      // Empty fields are printed too, since a value's position matters: HKR, an empty field and
      // Name come out as " HKR,,Name".
      say(i == 1 ? " " : ",");
      say(text);
    }
    say("\r\n");
  } while (SetupFindNextLine(&c, &c));
}

/* The last argument of the command line, without quotes. */
static void argument(char* into) {
  const char* s = GetCommandLineA();
  const char* last = 0;
  while (*s) {
    while (*s == ' ' || *s == '\t') ++s;
    if (!*s) break;
    // Each argument overwrites the one before, so the last one remains. The pointer still includes
    // an opening quote, which is dropped when the text is copied.
    last = s;
    if (*s == '"') {
      for (++s; *s && *s != '"'; ++s) {
      }
      if (*s) ++s;
    } else {
      while (*s && *s != ' ' && *s != '\t') ++s;
    }
  }
  // If the last argument starts where the command line does, it is the program's own name and no
  // file was given.
  if (!last || last == GetCommandLineA()) refuse("usage: inf_check.exe FILE.INF", "");
  if (*last == '"') ++last;
  while (*last && *last != '"') *into++ = *last++;
  *into = 0;
}

// The entry point, with no runtime beneath it to return to, so each path ends in ExitProcess.
void Start(void) {
  static char path[kText * 4];
  char models[kText], install[kText], text[kText];
  InfContext c;
  unsigned error_line = 0;
  argument(path);
  inf = SetupOpenInfFileA(path, 0, INF_STYLE_WIN4, &error_line);
  if (inf == INVALID_HANDLE) {
    say("inf_check: setupapi does not open ");
    say(path);
    say(" as a Windows 95 INF (error ");
    say_number(GetLastError());
    say(", line ");
    say_number(error_line);
    say(")\r\n");
    ExitProcess(1);
  }
  say("opened ");
  say(path);
  say(" as a Windows 95 INF\r\n");
  require("Version");
  if (!SetupFindFirstLineA(inf, "Version", "Class", &c)) refuse("no Class in ", "[Version]");
  field(&c, 1, text, "Version");
  say("class ");
  say(text);
  say("\r\n");
  require("Manufacturer");
  if (!SetupFindFirstLineA(inf, "Manufacturer", 0, &c)) refuse("no lines in ", "[Manufacturer]");
  // Field 1 of the first Manufacturer line names the models section, which is followed from here.
  field(&c, 1, models, "Manufacturer");
  require(models);
  SetupFindFirstLineA(inf, models, 0, &c);
  do {
    // In a models line the key is the device's description, field 1 its install section and field
    // 2 its hardware ID.
    field(&c, 0, text, models);
    say("device \"");
    say(text);
    field(&c, 1, install, models);
    field(&c, 2, text, models);
    say("\" ");
    say(text);
    say(" installs with [");
    say(install);
    say("]\r\n");
  } while (SetupFindNextLine(&c, &c));
  require(install);
  // The same walk serves three keys. LogConfig sections need only exist and hold lines, so require
  // itself is the callback.
  named_sections(install, "CopyFiles", copy_files);
  named_sections(install, "AddReg", add_reg);
  named_sections(install, "LogConfig", require);
  require("SourceDisksNames");
  require("SourceDisksFiles");
  require("DestinationDirs");
  require("Strings");
  SetupCloseInfFile(inf);
  say("inf_check: every section the INF names is there\r\n");
  ExitProcess(0);
}
