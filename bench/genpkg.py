#!/usr/bin/env python3
"""Generates a benchmark package tree and its second version.

    genpkg.py PROFILE OUTDIR

OUTDIR/v1 and OUTDIR/v2 each hold opt/bench/PROFILE/..., the tree a package
carries below its top level; OUTDIR/summary describes them. The same profile
always gives the same bytes, names, modes and times (fixed seed), so trees
made on different days compare. In v2 about 10% of the files differ: half of
them only in a few bytes in their middle (same size), half rewritten with a
new size; a few files are added, some in a new directory. Files v2 leaves
alone are hard links to their v1 twins, which keeps the cache small.
"""

import os
import random
import sys

T1 = 1_700_000_000  # every v1 time stamp
T2 = 1_700_100_000  # changed and added files in v2

KB = 1024
MB = 1024 * KB


def app_layout(rng):
    """About 2,000 files, ~150 MB, 100 B to 20 MB: most small, a few large."""
    dirs = [""]
    for top in ("bin", "lib", "share", "etc", "libexec"):
        dirs.append(top)
    for i in range(115):
        parent = rng.choice([d for d in dirs if d.count("/") < 4])
        dirs.append(f"{parent}/m{i:03d}".lstrip("/"))
    dirs = dirs[1:]
    large = [20 * MB] + [int(MB * 20 ** rng.random()) for _ in range(11)]
    medium, total = [], sum(large)
    while total < 135 * MB:
        size = int(64 * KB * 16 ** rng.random())
        medium.append(size)
        total += size
    small = [int(100 * 640 ** rng.random())
             for _ in range(2000 - len(large) - len(medium))]
    sizes = large + medium + small
    rng.shuffle(sizes)
    files = []
    for i, size in enumerate(sizes):
        d = rng.choice(dirs)
        ext = rng.choice((".so", ".dat", ".py", ".json", ".bin", ""))
        mode = 0o755 if d.startswith("bin") or ext == ".so" else 0o644
        files.append((f"{d}/f{i:04d}{ext}", size, mode))
    return dirs, files, (100, 20 * MB)


def flat_layout(rng, n_top, n_sub, n_files):
    """n_files of 1 to 8 KB spread over n_top * n_sub leaf directories."""
    dirs = []
    for t in range(n_top):
        dirs.append(f"t{t:03d}")
        for s in range(n_sub):
            dirs.append(f"t{t:03d}/s{s:03d}")
    leaves = [d for d in dirs if "/" in d]
    files = []
    for i in range(n_files):
        d = leaves[i % len(leaves)]
        files.append((f"{d}/f{i:06d}.txt", rng.randint(1 * KB, 8 * KB), 0o644))
    return dirs, files, (1 * KB, 8 * KB)


PROFILES = {
    "app": app_layout,
    "ten": lambda rng: flat_layout(rng, 14, 25, 10_000),
    "many": lambda rng: flat_layout(rng, 40, 25, 30_000),
    "huge": lambda rng: flat_layout(rng, 60, 50, 100_000),
}


def write_file(path, data, mode, stamp):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    os.utime(path, (stamp, stamp))


def add_links(rng, root, dirs, files):
    """A few links: library-style links to files, two to directories."""
    links = []
    for i, (rel, _, _) in enumerate(rng.sample(files, 8)):
        d, name = os.path.split(rel)
        links.append((os.path.join(d, f"link{i}-{name}"), name))
    for i, d in enumerate(rng.sample([d for d in dirs if "/" in d], 2)):
        parent, name = os.path.split(d)
        links.append((os.path.join(parent, f"current{i}"), name))
    for rel, text in links:
        os.symlink(text, os.path.join(root, rel))
        os.utime(os.path.join(root, rel), (T1, T1), follow_symlinks=False)
    return links


def stamp_dirs(root, dirs):
    # Deepest first: setting a child's time must not move its parent's.
    for d in sorted(dirs, key=lambda x: -x.count("/")) + [""]:
        os.utime(os.path.join(root, d), (T1, T1))


def generate(profile, out):
    rng = random.Random(f"installapp-bench-{profile}")
    dirs, files, size_range = PROFILES[profile](rng)
    v1 = os.path.join(out, "v1", "opt", "bench", profile)
    v2 = os.path.join(out, "v2", "opt", "bench", profile)
    for root in (v1, v2):
        os.makedirs(root)
        for d in dirs:
            os.makedirs(os.path.join(root, d), exist_ok=True)
    contents = {}
    for rel, size, mode in files:
        data = rng.randbytes(size)
        write_file(os.path.join(v1, rel), data, mode, T1)
        contents[rel] = data
    add_links(rng, v1, dirs, files)

    changed = rng.sample(range(len(files)), len(files) // 10)
    middle = set(changed[: len(changed) // 2])
    changed = set(changed)
    for i, (rel, size, mode) in enumerate(files):
        src, dst = os.path.join(v1, rel), os.path.join(v2, rel)
        if i not in changed:
            os.link(src, dst)
            continue
        if i in middle:
            data = bytearray(contents[rel])
            at = size // 2
            for k in range(at, min(at + 8, size)):
                data[k] ^= 0x5A
            data = bytes(data)
        else:
            new_size = int(size * rng.uniform(0.8, 1.25))
            new_size = min(max(new_size, size_range[0]), size_range[1])
            data = rng.randbytes(new_size)
        write_file(dst, data, mode, T2)
    copy_links(v1, v2)

    added_dir = "added"
    os.makedirs(os.path.join(v2, added_dir))
    n_added = max(20, len(files) // 300)
    targets = [d for d in dirs if "/" in d] + [added_dir] * 4
    for i in range(n_added):
        rel = f"{rng.choice(targets)}/new{i:04d}.dat"
        size = rng.randint(1 * KB, 8 * KB)
        write_file(os.path.join(v2, rel), rng.randbytes(size), 0o644, T2)
    stamp_dirs(v1, dirs)
    stamp_dirs(v2, dirs + [added_dir])

    total = sum(size for _, size, _ in files)
    with open(os.path.join(out, "summary"), "w") as f:
        f.write(f"profile {profile}: {len(files)} files, {len(dirs)} "
                f"directories, {total / MB:.1f} MB; v2: {len(changed)} "
                f"changed ({len(middle)} only in the middle), {n_added} "
                f"added\n")


def copy_links(v1, v2):
    """Recreates v1's links in v2 with the same text and time."""
    for dirpath, dirnames, filenames in os.walk(v1):
        for name in dirnames + filenames:
            src = os.path.join(dirpath, name)
            if not os.path.islink(src):
                continue
            dst = os.path.join(v2, os.path.relpath(src, v1))
            os.symlink(os.readlink(src), dst)
            os.utime(dst, (T1, T1), follow_symlinks=False)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in PROFILES:
        sys.exit(f"usage: genpkg.py {{{'|'.join(PROFILES)}}} OUTDIR")
    generate(sys.argv[1], sys.argv[2])


if __name__ == "__main__":
    main()
