#!/usr/bin/env bash
# Writes the sample archive control file, drive/OS2/BOOT/WPSARCH.DAT: 512
# zero bytes but the archive count at 215 (3). The switch byte at 207 is 0
# (off). Run it again only to change the sample; the result is committed.
set -euo pipefail
cd "$(dirname "$0")"
file=drive/OS2/BOOT/WPSARCH.DAT
mkdir -p "$(dirname "$file")"
rm -f "$file"
head -c 512 /dev/zero >"$file"
printf '\003' | dd of="$file" bs=1 seek=215 conv=notrunc status=none
