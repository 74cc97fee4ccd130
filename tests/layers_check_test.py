#!/usr/bin/env python3
"""layers_check.py on small made-up trees: what it must let through and what it must catch."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layers_check  # noqa: E402

DECLARATIONS = """\
talmer_layer(base EXTERNAL Threads::Threads)
talmer_layer(store NEEDS base)
talmer_layer(http NEEDS base EXTERNAL CURL::libcurl)
talmer_layer(app  NEEDS store http)
"""

CLEAN = {
    "src/CMakeLists.txt": DECLARATIONS,
    "src/base/text.h": '#include <vector>\n',
    "src/store/store.h": '#include "base/text.h"\n',
    "src/store/store.cpp": '#include "store.h"\n#include "store/store.h"\n',
    "src/http/http.h": '#include "base/text.h"\n',
    "src/app/app.h": '#include "store/store.h"\n#include "http/http.h"\n',
    "src/app/app.cpp": '#include "app/app.h"\n#include "base/text.h"\n',  # base through store
    "src/main.cpp": '#include "app/app.h"\n',
    "tools/tool.cpp": '#include "store/store.h"\n',
}


class LayersCheckTest(unittest.TestCase):
    def findings(self, changes):
        with tempfile.TemporaryDirectory() as root:
            for path, text in {**CLEAN, **changes}.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            return layers_check.check(root)[1]

    def test_own_needed_and_program_includes_pass(self):
        self.assertEqual(self.findings({}), [])

    def test_includes_of_layers_not_needed_fail(self):
        cases = {
            "src/base/text.h": ('#include "store/store.h"\n',
                                'src/base/text.h:1: includes "store/store.h": layer base may not include layer store'),
            # side by side: store does not need http
            "src/store/store.cpp": ('#include "store.h"\n  #  include "http/http.h"\n',
                                    'src/store/store.cpp:2: includes "http/http.h": layer store may not'),
            "src/app/app.cpp": ('#include "../main.cpp"\n', 'src/app/app.cpp:1: includes "../main.cpp", which is a program'),
        }
        for path, (text, want) in cases.items():
            with self.subTest(path=path):
                found = self.findings({path: text})
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith(want), found)

    def test_undeclared_and_unknown_files_fail(self):
        cases = [
            ({"src/extra/x.cpp": ""}, ["src/extra/x.cpp: in no layer"]),
            ({"src/app/deep/x.h": ""}, ["src/app/deep/x.h: in no layer"]),
            ({"src/base/text.h": '#include "gone.h"\n'}, ['src/base/text.h:1: includes "gone.h", which is no file']),
            ({"src/base/text.h": '#include "../../tests/fake.h"\n', "tests/fake.h": ""},
             ['src/base/text.h:1: includes "../../tests/fake.h", which is in no layer']),
        ]
        for changes, wants in cases:
            with self.subTest(changes=list(changes)):
                found = self.findings(changes)
                self.assertEqual(len(found), len(wants), found)
                for f, want in zip(found, wants):
                    self.assertTrue(f.startswith(want), found)

    def test_bad_declarations_cannot_be_read(self):
        for text in ["talmer_layer(app NEEDS nowhere)\n", "talmer_layer(a)\ntalmer_layer(a)\n"]:
            with self.subTest(text=text):
                with self.assertRaises(layers_check.LayersError):
                    self.findings({"src/CMakeLists.txt": text})

    def test_exit_codes(self):
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(layers_check.main(["layers_check.py", root]), 2)  # no declarations
            for path, text in CLEAN.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            self.assertEqual(layers_check.main(["layers_check.py", root]), 0)
            with open(os.path.join(root, "src", "base", "text.h"), "w") as f:
                f.write('#include "app/app.h"\n')
            self.assertEqual(layers_check.main(["layers_check.py", root]), 1)


if __name__ == "__main__":
    unittest.main()
