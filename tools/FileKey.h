// The FileKey value of Tolvane.INA for an archive control file's name, made
// by tolvane-filekey and tolvane-setup alike.
#pragma once

#include <string>

// The name with each character raised by its position, modulo 256, checked
// to read back as the name when tolvane takes the line FileKey=VALUE. False
// with *why (a sentence part, "the name has ...") when it would not.
bool makeFileKey(const std::string& name, std::string* key, std::string* why);
