// The banner and the command-line help.
#pragma once

void banner();
void usage();
void version();    // the banner's first line
void moreUsage();  // the lines that --help adds after the usage text
