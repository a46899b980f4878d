#!/bin/bash
# Makes the guest's initramfs, an uncompressed cpio archive: the static
# busybox, the modules that reach the host's /usr over 9p (everything else,
# the file systems' drivers among them, is loaded from there), the host's
# /etc/ld.so.cache and /etc/alternatives, and init.
#
#   make-initramfs.sh KERNEL-VERSION INIT OUT
set -euo pipefail
version=$1 init=$2 out=$3
modules=/usr/lib/modules/$version
busybox=$(command -v busybox)

root=$(mktemp -d)
trap 'rm -rf -- "$root"' EXIT
mkdir -p "$root"/{etc,proc,sys,dev,tmp,run,usr,share,build,modules}
cp -- "$busybox" "$root/busybox"
cp -- "$init" "$root/init"
chmod 755 "$root/init" "$root/busybox"
# The host's own layout once /usr is there (merged /usr).
for d in bin sbin lib lib64; do ln -s "usr/$d" "$root/$d"; done
cp -- /etc/ld.so.cache "$root/etc/"
cp -a -- /etc/alternatives "$root/etc/"
ln -s /proc/self/mounts "$root/etc/mtab"
printf 'root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"

# Each module after the ones it needs, in the order init loads them; a
# compressed one is unpacked here, since busybox's insmod takes it plain.
declare -A loaded=()
order=()
add() {
    local rel=$1 dep
    [ -z "${loaded[$rel]:-}" ] || return 0
    loaded[$rel]=1
    for dep in $(sed -n "s|^$rel: *||p" "$modules/modules.dep"); do add "$dep"; done
    order+=("$rel")
}
for name in virtio_pci 9pnet_virtio 9p; do
    rel=$(grep -oE "^[^:]*/$name\.ko(\.xz|\.zst|\.gz)?:" "$modules/modules.dep" | head -n 1 | tr -d :)
    [ -n "$rel" ] || { echo "make-initramfs: $modules has no module $name" >&2; exit 1; }
    add "$rel"
done
for rel in "${order[@]}"; do
    base=${rel##*/}
    case $rel in
    *.xz) xz -dc -- "$modules/$rel" >"$root/modules/${base%.xz}"; base=${base%.xz} ;;
    *.zst) zstd -qdc -- "$modules/$rel" >"$root/modules/${base%.zst}"; base=${base%.zst} ;;
    *.gz) gzip -dc -- "$modules/$rel" >"$root/modules/${base%.gz}"; base=${base%.gz} ;;
    *) cp -- "$modules/$rel" "$root/modules/$base" ;;
    esac
    echo "$base" >>"$root/modules/order"
done

(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet) >"$out"
