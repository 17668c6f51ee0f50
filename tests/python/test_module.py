import sys
import unittest

import tarnwick


class ModuleTest(unittest.TestCase):
    def test_version(self):
        self.assertEqual(tarnwick.version(), "0.15.0")

    def test_all_and_signatures(self):
        self.assertEqual(tarnwick.__all__, ["run", "version"])
        self.assertEqual(tarnwick.run.__text_signature__, "()")
        self.assertEqual(tarnwick.version.__text_signature__, "()")
        self.assertIsNone(tarnwick.run.__doc__)
        with self.assertRaises(TypeError):
            tarnwick.version(1)

    def test_reimport_gives_same_object(self):
        first = sys.modules["tarnwick"]
        del sys.modules["tarnwick"]
        import tarnwick as again
        self.assertIs(again, first)
        self.assertEqual(again.__all__, ["run", "version"])

    def test_sub_interpreter_refused(self):
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            with self.assertRaises(interpreters.RunFailedError) as ctx:
                interpreters.run_string(interp, "import tarnwick")
            self.assertIn("ImportError", str(ctx.exception))
            self.assertIn("sub-interpreters", str(ctx.exception))
        finally:
            interpreters.destroy(interp)
        self.assertEqual(tarnwick.version(), "0.15.0")


if __name__ == "__main__":
    unittest.main()
