# SPDX-License-Identifier: MIT
"""tolvarctl's bash completion, run by bash on typed command lines.
Usage: test_bash_completion.py COMPLETION_FILE"""
import subprocess
import sys
import unittest

COMPLETION = sys.argv[1] if len(sys.argv) > 1 else ""


def complete(line):
    """The candidates bash offers for the last word of line (empty when line ends in a space)."""
    script = ('source "$1"; read -ra COMP_WORDS <<< "$2"; '
              '[[ $2 == *" " ]] && COMP_WORDS+=(""); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); '
              '_tolvarctl; printf "%s\\n" "${COMPREPLY[@]}"')
    result = subprocess.run(["bash", "--norc", "-c", script, "bash", COMPLETION, line],
                            capture_output=True, text=True, timeout=30)
    if result.returncode != 0 or result.stderr:
        raise AssertionError("bash: %d %s" % (result.returncode, result.stderr))
    return sorted(word for word in result.stdout.split("\n") if word)


class CompletionTest(unittest.TestCase):
    def test_each_position_offers_its_words(self):
        cases = [
            ("tolvarctl ", ["--direct", "--help", "--json", "--service", "--socket", "--unit",
                            "--verbose", "--version", "-h", "-u", "-v", "counter", "din", "dout",
                            "fw", "history", "info", "list"]),
            ("tolvarctl --s", ["--service", "--socket"]),
            # The socket's path is a file name, and the verb follows it.
            ("tolvarctl --socket /nonexistent/x --direct dout ", ["bit", "default", "get", "set"]),
            ("tolvarctl d", ["din", "dout"]),
            ("tolvarctl -u ", ["1", "2"]),
            ("tolvarctl -u 2 --json co", ["counter"]),
            ("tolvarctl dout ", ["bit", "default", "get", "set"]),
            ("tolvarctl dout bit ", [str(bit) for bit in range(8)]),
            ("tolvarctl dout bit 3 ", ["clear", "set", "toggle"]),
            ("tolvarctl dout bit 3 set ", []),
            ("tolvarctl dout set ", []),
            ("tolvarctl din ", ["--watch", "bit"]),
            ("tolvarctl din bit ", sorted(str(bit) for bit in range(16))),
            ("tolvarctl din --watch --", ["--bits", "--count", "--direct", "--help", "--interval",
                                          "--json", "--service", "--socket", "--unit",
                                          "--verbose", "--version"]),
            ("tolvarctl din --watch --bits ", []),
            ("tolvarctl din --watch --bits 3 --c", ["--count"]),
            ("tolvarctl din --watch --count ", []),
            ("tolvarctl counter ", ["debounce", "edge", "get", "reset", "restart", "start", "stop"]),
            ("tolvarctl counter edge ", ["both", "falling", "rising"]),
            ("tolvarctl counter debounce on ", ["0", "1"]),
            ("tolvarctl -u 1 counter get ", ["0", "1"]),
            ("tolvarctl counter get 1 ", []),
            ("tolvarctl fw ", ["upgrade"]),
            ("tolvarctl fw upgrade ", ["--yes"]),
            ("tolvarctl info ", []),
            ("tolvarctl l", ["list"]),
            ("tolvarctl h", ["history"]),
            ("tolvarctl history ", ["--csv", "--din", "--dout", "--from", "--kinds", "--limit",
                                    "--to"]),
            ("tolvarctl history --kinds ", ["changes", "commands", "counters", "states"]),
            ("tolvarctl history --from -10m --l", ["--limit"]),
            ("tolvarctl history --din ", []),
            # The program's options after the verb, and spelt together with their value.
            ("tolvarctl dout get -u ", ["1", "2"]),
            ("tolvarctl dout get --j", ["--json"]),
            ("tolvarctl -u2 dout ", ["bit", "default", "get", "set"]),
            ("tolvarctl --unit = ", ["1", "2"]),
            ("tolvarctl --unit = 2 counter ", ["debounce", "edge", "get", "reset", "restart",
                                               "start", "stop"]),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(complete(line), expected)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
