// The banner and the command-line help.
#include <cstdio>

#include "Usage.h"

// Shared by the banner and by --version, which prints this line alone.
void version() { std::fputs("Tolvane V1.4\n", stdout); }

// main leaves this out of a quiet run, but a help switch is handled before quiet is looked at, so
// help still prints it.
void banner() {
    version();
    // The pieces join into one string for a single write; the empty line at its end sets the
    // banner off from what follows.
    std::fputs("Switches desktop archiving on or off, directly or when enough has\n"
               "changed since the last archive: days, months or years passed, the\n"
               "files of a watched tree, or the user and system profiles; sets or\n"
               "queries the number of archives. Settings: Tolvane.INA in the\n"
               "program directory (the invocation path up to its last backslash,\n"
               "else the current directory); the state goes to the LogFile there.\n"
               "Run it without arguments, or with --help, to see the command line.\n"
               "\n",
               stdout);
}

// Printed by help between banner and moreUsage, and by main after a run without arguments.
void usage() {
    std::fputs("Commandline:\nTolvane [/ON] [/OFF] [/AUTOTIME] [/AUTOSICO] [/AUTOINI] [/NARC:x]\n", stdout);
    // Names are padded to ten columns so that the equals signs line up here and in moreUsage; the
    // longest, such as /AUTOTIME, leave one blank.
    std::fputs("/ON       = Switch directly on\n", stdout);
    std::fputs("/OFF      = Switch directly off\n", stdout);
    std::fputs("/AUTOTIME = Switch in dependency of time\n", stdout);
    std::fputs("/AUTOSICO = Switch in dependency of files sizes and count\n", stdout);
    std::fputs("/AUTOINI  = Switch in dependency of ini-file changes\n", stdout);
    std::fputs("/NARC:x   = Set Number of Archives (with x from 1 to 9)\n", stdout);
    std::fputs("              set x to ? to query current setting.\n", stdout);
}

// Only --help shows these: the usage text above stays as it always was.
void moreUsage() {
    std::fputs("/STATUS   = Show whether archiving is active and the number of archives\n", stdout);
    std::fputs("/EXPLAIN  = Also say what each trigger measured and why it decided so\n", stdout);
    std::fputs("/DRYRUN   = Measure, decide and explain, but change nothing (also -n)\n", stdout);
    // The second line is indented twelve columns, to start under the description rather than under
    // the switch names.
    std::fputs("--quiet   = No banner and no switch result lines; answers, warnings\n"
               "            and failures still print (also -q and /QUIET)\n",
               stdout);
    std::fputs("/?        = Show this text (also -h and --help); --version: the version\n", stdout);
}
