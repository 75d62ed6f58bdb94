#!/usr/bin/env bash
# Runs memcheck over a render loop and a construct/close loop on the real
# libass and reports its error counts. Fails on any invalid read, write or
# free and on any definite leak whose stack passes through the module.
# VALGRIND_ROUNDS scales both loops (default 1).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
py="$root/.venv/bin/python"
build="$root/build/valgrind"
log="$build/memcheck.log"
rounds=${VALGRIND_ROUNDS:-1}

bash "$root/scripts/build.sh" dev "$build"

driver=$(cat <<'EOF'
import sys

import quorvane
from documents import FONT_NAME, FONT_PATH, HELLO, document, event

rounds = int(sys.argv[1])
fonts = [(FONT_NAME, FONT_PATH.read_bytes())]
busy = document(
    event("0:00:00.00", "0:00:05.00", r"{\blur2\bord3}Blurred and outlined"),
    event("0:00:00.00", "0:00:05.00", r"{\an7\pos(10,10)\frz20}Rotated", style="Sign"),
    event("0:00:01.00", "0:00:05.00", r"{\p1\pos(300,200)}m 0 0 l 80 0 80 40 0 40"),
)
override = quorvane.RenderStyle(
    override_bits=1 << 4, override_style=quorvane.AssStyle(font_name=FONT_NAME, primary_color=0x00FF0000))

def expect(error, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{call.__name__} did not raise {error.__name__}")

# Render loop: every path out of render, including the refusals.
r = quorvane.AssRenderer(busy, fonts, font_provider=0)
for i in range(40 * rounds):
    t = (i * 137) % 6000
    result = r.render(t, (640, 360), (640, 360), style=override if i % 3 == 0 else None)
    assert all(len(layer.bitmap) == layer.width * layer.height for layer in result.layers)
    expect(RuntimeError, r.render, 1500, (640, 360), (640, 360), max_bitmap_bytes=100)
    expect(ValueError, r.render, t, (0, 360), (640, 360))
    expect(TypeError, r.render, t, [640, 360], (640, 360))
    if i % 10 == 0:
        r.set_document(HELLO if i % 20 else busy)
        expect(ValueError, r.set_document, b"not a document")
        r.library_path(), r.library_version(), r.unsupported_features()
r.close()
expect(RuntimeError, r.render, 0, (640, 360), (640, 360))
del r, result

# Construct/close loop: closed, dropped open, and refused at each stage.
for i in range(10 * rounds):
    quorvane.AssRenderer(HELLO, fonts, font_provider=0).close()
    quorvane.AssRenderer(busy, fonts, font_provider=0, features=[(3, True), (99, False)])
    expect(ValueError, quorvane.AssRenderer, b"not a document", fonts, font_provider=0)
    expect(RuntimeError, quorvane.AssRenderer, HELLO, fonts, library_path="/nonexistent/libass.so")
    expect(ValueError, quorvane.AssRenderer, HELLO, [("bad\0name", b"")])
print("driver finished")
EOF
)

# The free-threaded interpreter only runs on mimalloc, whose arenas memcheck
# sees as plain mappings: it checks the module's and libass's own heap use.
PYTHONPATH="$build:$root/tests" valgrind --tool=memcheck --log-file="$log" \
    --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
    --num-callers=40 "$py" -c "$driver" "$rounds" 2>"$build/driver.err" ||
    { grep -v '^\[ass\]' "$build/driver.err" >&2; echo "the driver failed under memcheck" >&2; exit 1; }

"$py" - "$log" <<'EOF'
import re
import sys

text = open(sys.argv[1]).read()
blocks = re.split(r"\n==\d+== \n", text)
kinds = {
    "invalid reads": r"Invalid read of size",
    "invalid writes": r"Invalid write of size",
    "invalid frees": r"Invalid free|Mismatched free",
    "uninitialised values": r"uninitialised value|Uninitialised value",
}
counts = {k: sum(bool(re.search(p, b)) for b in blocks) for k, p in kinds.items()}
ours = lambda b: "quorvane" in b
leaks = [b for b in blocks if "definitely lost in loss record" in b]
counts["definite leaks (all)"] = len(leaks)
counts["definite leaks through the module"] = sum(map(ours, leaks))
summary = re.search(r"ERROR SUMMARY: (\d+) errors", text)
for name, n in counts.items():
    print(f"{name}: {n}")
print(f"memcheck error summary: {summary.group(1) if summary else '?'} (log: {sys.argv[1]})")
bad = counts["invalid reads"] + counts["invalid writes"] + counts["invalid frees"]
bad += counts["definite leaks through the module"]
if bad:
    for b in blocks:
        if re.search("|".join(kinds.values()), b) or ("definitely lost" in b and ours(b)):
            print(b)
sys.exit(1 if bad else 0)
EOF
