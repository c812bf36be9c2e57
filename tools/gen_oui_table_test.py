#!/usr/bin/env python3
"""Tests for gen_oui_table.py: the name-shortening rules and reading the two listing forms."""

import contextlib
import io
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_oui_table as gen  # noqa: E402


class ShortNameTest(unittest.TestCase):
    def test_shortens_to_display_names(self):
        cases = [
            # Rows the agent's users see most, as the IEEE lists them.
            ("XEROX CORPORATION", "Xerox"),
            ("OMRON TATEISI ELECTRONICS CO.", "Omron Tateisi Electronics Co"),
            ("Cisco Systems, Inc", "Cisco Systems"),
            ("Apple, Inc.", "Apple"),
            ("VMware, Inc.", "VMware"),
            ("REALTEK SEMICONDUCTOR CORP.", "Realtek Semiconductor"),
            ("IEEE Registration Authority", "IEEE Registration Authority"),
            ("Raspberry Pi Foundation", "Raspberry Pi Foundation"),
            ("HUAWEI TECHNOLOGIES CO.,LTD", "Huawei Technologies"),
            ("Samsung Electronics Co.,Ltd", "Samsung Electronics"),
            ("Intel Corporate", "Intel Corporate"),
            ("Huawei Device Co., Ltd.", "Huawei Device"),
            ("zte corporation", "zte"),
            ("eero inc.", "eero"),
            # Legal forms, alone and compound, whatever their punctuation.
            ("Foo Company Limited", "Foo"),
            ("Foo Co Ltd", "Foo"),
            ("Foo Co,.Ltd.", "Foo"),
            ("Foo Co.，Ltd", "Foo"),  # full-width comma
            ("Foo Technology Co.,Lt", "Foo Technology"),  # truncated in the listing
            ("GUANGDONG OPPO MOBILE TELECOMMUNICATIONS CORP.,LTD",
             "Guangdong Oppo Mobile Telecommunications"),
            ("Eoptolink Technology Inc. Ltd,", "Eoptolink Technology"),
            ("Elster Solutions, L.L.C.", "Elster Solutions"),
            ("BUFFALO.INC", "Buffalo"),
            ("Adler ELREHA GmbH", "Adler ELREHA"),
            ("Foo Incorporated", "Foo"),
            # Endings that stay.
            ("Foo Pty Ltd", "Foo Pty"),
            ("Siemens AG,", "Siemens AG"),
            ("Foo Srl", "Foo Srl"),
            ("Foo S.p.A.", "Foo S.p.A"),
            ("JY COMPANY", "Jy Company"),
            ("Telco Zinc", "Telco Zinc"),  # "inc" inside a word is no legal form
            ("Limited", "Limited"),  # never shortened to nothing
            ("Inc.", "Inc"),
            # Punctuation and spacing.
            ("KOUWELL ELECTRONICS CORP. **", "Kouwell Electronics"),
            ("Canal +", "Canal +"),
            ("SAMSUNG ELECTRO-MECHANICS(THAILAND)", "Samsung Electro-Mechanics(Thailand)"),
            ("  Shenzhen   Foo\tCo., Ltd\t", "Shenzhen Foo"),
            ("\u200bASUNG TECHNO CO.,Ltd", "ASUNG TECHNO"),
            # Capitals: shouted names are capitalised, acronyms in mixed names kept.
            ("TP-LINK TECHNOLOGIES CO.,LTD.", "Tp-Link Technologies"),
            ("3COM", "3com"),
            ("IBM Corp", "IBM"),
            ("ESAB AB", "Esab Ab"),
        ]
        for raw, want in cases:
            with self.subTest(raw=raw):
                self.assertEqual(gen.short_name(raw), want)


CSV_LISTING = """\
Registry,Assignment,Organization Name,Organization Address
MA-L,00000C,"Cisco Systems, Inc",170 WEST TASMAN DRIVE SAN JOSE CA US 95134
MA-M,00000D,SHOULD NOT APPEAR,
MA-L,fcffaa,IEEE Registration Authority,445 Hoes Lane Piscataway NJ US 08554
MA-L,080030,NETWORK RESEARCH CORPORATION,OXNARD CA US
MA-L,080030,CERN,GENEVE CH
"""

JSON_LISTING = {
    "080030": "CERN\nGENEVE\nSwitzerland",
    "FCFFAA": "IEEE Registration Authority\n445 Hoes Lane",
    "00000C": "Cisco Systems, Inc\n170 WEST TASMAN DRIVE",
    "00000C1": "SHOULD NOT APPEAR",
    "8C1F64FF6": "SHOULD NOT APPEAR",
}

WANT = {
    "00000c": "Cisco Systems, Inc",
    "080030": "CERN",
    "fcffaa": "IEEE Registration Authority",
}


class ReadListingTest(unittest.TestCase):
    def test_both_forms_give_the_same_ma_l_assignments(self):
        for form, text in [("csv", CSV_LISTING), ("json", json.dumps(JSON_LISTING))]:
            with self.subTest(form=form):
                warnings = []
                self.assertEqual(gen.read_listing(text, warnings.append), WANT)

    def test_a_repeated_assignment_keeps_the_later_row_and_says_so(self):
        warnings = []
        gen.read_listing(CSV_LISTING, warnings.append)
        self.assertEqual(len(warnings), 1)
        self.assertIn("080030", warnings[0])

    def test_rejects_malformed_listings(self):
        cases = [
            ("Registry,Assignment,Organization Name\nMA-L,00000G,Foo\n", "not 6 hexadecimal"),
            ("Registry,Assignment,Organization Name\nMA-L,00000C\n", "too few columns"),
            ("Registry,Assignment\nMA-L,00000C\n", "header"),
            ("Registry,Assignment,Organization Name\n", "no MA-L"),
            ('{"00000c": ["Foo"]}', "not a string"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaisesRegex(ValueError, message):
                    gen.read_listing(text, lambda _: None)


class GenerateTest(unittest.TestCase):
    def generate(self, listing_text, name):
        with tempfile.TemporaryDirectory() as tmp:
            listing = os.path.join(tmp, name)
            output = os.path.join(tmp, "oui_gen.cc")
            with open(listing, "w", encoding="utf-8") as f:
                f.write(listing_text)
            with contextlib.redirect_stderr(io.StringIO()) as summary:
                self.assertEqual(gen.main([listing, "-o", output, "--source", "fixture"]), 0)
            with open(output, "rb") as f:
                return f.read(), summary.getvalue()

    def test_output_depends_only_on_the_listing_contents(self):
        reordered = dict(reversed(list(JSON_LISTING.items())))
        first, summary = self.generate(json.dumps(JSON_LISTING), "index.json")
        again, _ = self.generate(json.dumps(JSON_LISTING), "index.json")
        shuffled, _ = self.generate(json.dumps(reordered), "index.json")
        self.assertEqual(first, again)
        self.assertEqual(first.split(b"\n", 5)[5], shuffled.split(b"\n", 5)[5])  # past the digest
        self.assertIn("entries:                   3", summary)
        self.assertIn("distinct names:            3", summary)

    def test_keys_are_split_into_blocks_and_sorted(self):
        source, _ = self.generate(CSV_LISTING, "oui.csv")
        text = source.decode("utf-8")
        self.assertIn("kLow[3] = {\n    0x000c, 0x0030, 0xffaa,\n}", text)
        self.assertIn('"Cern"\n    "Cisco Systems"\n    "IEEE Registration Authority";', text)
        self.assertIn("kName[3] = {\n    1, 0, 2,\n}", text)


if __name__ == "__main__":
    unittest.main()
