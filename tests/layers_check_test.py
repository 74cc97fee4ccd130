#!/usr/bin/env python3
"""layers_check.py on small made-up trees: what it must let through and what it must catch."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layers_check  # noqa: E402

TABLE = """\
# from the top
top    src/app/main.cpp tools/*
app    src/app/*
lib    src/lib.* src/util*.h
"""

CLEAN = {
    "src/layers.txt": TABLE,
    "src/lib.h": '#include <vector>\n#include "util_text.h"\n',
    "src/lib.cpp": '#include "lib.h"\n',
    "src/util_text.h": "",
    "src/app/app.h": '#include "lib.h"\n',
    "src/app/app.cpp": '#include "app/app.h"\n#include "app.h"\n',
    "src/app/main.cpp": '#include "app/app.h"\n',
    "tools/tool.cpp": '#include "app/app.h"\n',
}


class LayersCheckTest(unittest.TestCase):
    def findings(self, changes):
        with tempfile.TemporaryDirectory() as root:
            for path, text in {**CLEAN, **changes}.items():
                if text is None:
                    continue
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            return layers_check.check(root)[1]

    def test_downward_and_same_layer_includes_pass(self):
        self.assertEqual(self.findings({}), [])

    def test_upward_includes_fail(self):
        cases = {
            "src/lib.cpp": ('#include "lib.h"\n#include "app/app.h"\n',
                            'src/lib.cpp:2: includes "app/app.h": layer lib may not include layer app'),
            # main.cpp matches src/app/* too, but the first line places it on top.
            "src/app/app.cpp": ('  #  include "main.cpp"\n',
                                'src/app/app.cpp:1: includes "main.cpp": layer app may not include layer top'),
        }
        for path, (text, want) in cases.items():
            with self.subTest(path=path):
                found = self.findings({path: text})
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith(want), found)

    def test_unplaced_and_unknown_files_fail(self):
        cases = [
            ({"src/extra.cpp": ""}, ["src/extra.cpp: in no layer"]),
            ({"src/app/deep/x.h": ""}, ["src/app/deep/x.h: in no layer"]),
            ({"src/lib.h": '#include "gone.h"\n'}, ['src/lib.h:1: includes "gone.h", which is no file']),
            ({"src/lib.h": '#include "../tests/fake.h"\n', "tests/fake.h": ""},
             ['src/lib.h:1: includes "../tests/fake.h", which is in no layer']),
        ]
        for changes, wants in cases:
            with self.subTest(changes=list(changes)):
                found = self.findings(changes)
                self.assertEqual(len(found), len(wants), found)
                for f, want in zip(found, wants):
                    self.assertTrue(f.startswith(want), found)

    def test_exit_codes(self):
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(layers_check.main(["layers_check.py", root]), 2)  # no table
            os.makedirs(os.path.join(root, "src"))
            with open(os.path.join(root, "src", "layers.txt"), "w") as f:
                f.write(TABLE)
            with open(os.path.join(root, "src", "lib.h"), "w") as f:
                f.write('#include "app/app.h"\n')
            os.makedirs(os.path.join(root, "src", "app"))
            with open(os.path.join(root, "src", "app", "app.h"), "w") as f:
                f.write("")
            self.assertEqual(layers_check.main(["layers_check.py", root]), 1)
            with open(os.path.join(root, "src", "lib.h"), "w") as f:
                f.write("")
            self.assertEqual(layers_check.main(["layers_check.py", root]), 0)


if __name__ == "__main__":
    unittest.main()
