"""Tests of the protocol document's reply-text check: it reads literals as the
compiler does, not comments, and reports a text the sources lack."""

import unittest

import check_protocol_texts as check


class LiteralsTest(unittest.TestCase):
    def test_literals_are_read_as_the_compiler_joins_them(self):
        cases = [
            ('f("Pipeline Run FAILED");', ["Pipeline Run FAILED"]),
            ('// "Pipeline Run FAILED"\nx = 1;', []),
            ('/* "Pipeline Run FAILED" */', []),
            ('s = "Too many requests " // why\n    "queued";', ["Too many requests ", "queued"]),
            ('s = "Too many requests "\n    "queued";', ["Too many requests queued"]),
            ("c = '\"'; s = \"a \\\"quoted\\\" text\";", ['a "quoted" text']),
            ('s = R"x(raw "text")x";', ['raw "text"']),
        ]
        for source, expected in cases:
            with self.subTest(source):
                self.assertEqual(check.literals(source), expected)


class CheckTest(unittest.TestCase):
    POOL = ["Pipeline Run FAILED", "Thumbnails path does not exist: ", "frame too large to send: ",
            " objects at timestamp "]

    def test_texts_are_found_part_by_part_and_missing_ones_reported(self):
        cases = [
            ('`{"status":"failed","result":{"msg":"Pipeline Run FAILED"}}`', []),
            ('`"Thumbnails path does not exist: <path>"`', []),
            ('`"frame too large to send: 120 objects at timestamp 33333"`', []),
            ('`"Pipeline Run failed"`', ["Pipeline Run failed"]),
            ('`{"msg":"Server queue is full"}`', ["Server queue is full"]),
            ('`"frame too large to send: 120 frames"`', ["frames"]),
            ('keys such as `"msgtype"` hold no blank', []),
        ]
        for document, missing in cases:
            with self.subTest(document):
                problems = check.check(document, self.POOL)
                self.assertEqual(len(problems), len(missing), problems)
                for problem, part in zip(problems, missing):
                    self.assertIn(repr(part), problem)

    def test_a_composed_text_needs_its_pieces_where_they_are_said_to_be(self):
        prefix = "node 'search' (DatabaseSearchFeatures): "
        text = f'`"{prefix}face database \'<path>\' cannot be opened: ..."`'
        self.assertEqual(check.check(text, ["face database '", "' cannot be opened: "]), [])
        pieces = check.COMPOSED[prefix]
        check.COMPOSED[prefix] = [(path, piece + "moved") for path, piece in pieces]
        try:
            self.assertEqual(len(check.check(text, ["face database '", "' cannot be opened: "])), 2)
        finally:
            check.COMPOSED[prefix] = pieces


if __name__ == "__main__":
    unittest.main()
