"""What korvane-cli and sigrok-cli give for the same session file, compared.

  sigrok_compare.py decode KORVANE_CLI FILE PROTOCOL CHANNELS SIGROK_PROTOCOL
      every annotation (first sample, last sample, text) alike in both
  sigrok_compare.py show KORVANE_CLI FILE
      the sample rate, the sample counts and the named channels alike

Prints one line and exits 0 when they agree, else prints the differences and exits 1.
"""
import json
import subprocess
import sys


def run(args):
    out = subprocess.run(args, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{' '.join(args)} failed ({out.returncode}): {out.stderr.strip()}")
    return out.stdout


def show_keys(text):
    """Samplerate, counts and "- NAME: kind" lines of a --show listing."""
    keys, channels = {}, set()
    for line in text.splitlines():
        if line.startswith("- "):
            name, kind = line[2:].rsplit(": ", 1)
            channels.add((name, kind.split(" ")[0]))
        elif ": " in line:
            key, value = line.split(": ", 1)
            if key != "Channels":
                keys[key] = value
    return keys, channels


def show(korvane, file):
    ours_keys, ours = show_keys(run([korvane, "convert", file, "--show"]))
    theirs_keys, theirs = show_keys(run(["sigrok-cli", "-i", file, "--show"]))
    # sigrok-cli lists the probes an old file leaves unnamed by their number: Korvane leaves them out.
    theirs = {c for c in theirs if not c[0].isdigit()}
    if ours_keys != theirs_keys or ours != theirs:
        print("korvane-cli:", sorted(ours_keys.items()), sorted(ours))
        print("sigrok-cli: ", sorted(theirs_keys.items()), sorted(theirs))
        return 1
    print(f"same listing: {len(ours)} channels")
    return 0


def decode(korvane, file, protocol, channels, sigrok_protocol):
    rate = float(show_keys(run(["sigrok-cli", "-i", file, "--show"]))[0]["Samplerate"])
    ours = []
    for line in run([korvane, "decode", file, "--protocol", protocol, "--channel", channels, "--json"]).splitlines():
        a = json.loads(line)
        ours.append((round(a["start"] * rate), round(a["end"] * rate), a["text"]))
    theirs = []
    for line in run(["sigrok-cli", "-i", file, "-P", sigrok_protocol, "--protocol-decoder-samplenum"]).splitlines():
        span, rest = line.split(" ", 1)
        first, last = span.split("-")
        theirs.append((int(first), int(last), rest.split(": ", 1)[1]))
    if sorted(ours) != sorted(theirs) or not ours:
        print(f"korvane-cli gives {len(ours)} annotations, sigrok-cli {len(theirs)}")
        print("only korvane-cli:", sorted(set(ours) - set(theirs))[:5])
        print("only sigrok-cli: ", sorted(set(theirs) - set(ours))[:5])
        return 1
    print(f"same {len(ours)} annotations, the first {sorted(ours)[0]}")
    return 0


if __name__ == "__main__":
    what, *rest = sys.argv[1:]
    sys.exit(show(*rest) if what == "show" else decode(*rest))
