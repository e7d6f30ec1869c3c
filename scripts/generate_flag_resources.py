#!/usr/bin/env python3
"""Lists the country picker's flag pictures in softphone_gui_posix/Resources/flags.qrc.in.

Each country of the picker's table has its flag under ":/Flags/Resources/Images/Flags/flag_<code>.svg",
<code> being the lower-case three-letter code the SDK's prefix table gives the country; the file is
Debian's iso-flags-svg picture of the country (4:3), found at configure time. Run it again after the
picker's country table or the prefix table changes; its output is deterministic."""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
PREFIX_TABLE = os.path.join(ROOT, "libtessara", "shared", "CountryCode", "CountryCodePrefixTable.cpp")
OUT = os.path.join(ROOT, "softphone_gui_posix", "Resources", "flags.qrc.in")

# The picker's countries (Gui/Common/CountryPicker/CountryPickerModel.cpp), in Qt's territory order.
CODES = """AF AX AL DZ AS AD AO AI AQ AG AR AM AW AU AT AZ BS BH BD BB BY BE BZ BJ BM BT BO BA BW BR VG BN BG BF BI
KH CM CA CV KY CF TD CL CN CO KM CD CG CK CR HR CU CY CZ DK DJ DM DO EC EG SV GQ ER EE ET FK FO FJ FI FR GF PF GA GM
GE DE GH GI GR GL GD GP GU GT GW GN GY HT HN HK HU IS IN ID IR IQ IE IM IL IT JM JP JE JO KZ KE KI KW KG LA LV LB LS
LR LY LI LT LU MO MK MG MW MY MV ML MT MH MQ MR MU YT MX FM MD MC MN ME MS MA MZ MM NA NR NP NL NC NZ NI NG NE NU MP
NO OM PK PW PS PA PG PY PE PH PL PT PR QA RE RO RU RW BL SH KN LC MF PM VC WS SM ST SA SN RS SC SL SG SK SI SB SO ZA
KR SS ES LK SD SR SE CH SY TW TJ TZ TH TG TO TT TN TR TM TC UG UA AE GB US UY UZ VU VE VN WF YE ZM ZW""".split()


def main():
    assert len(CODES) == 225, len(CODES)
    code3 = {}
    row = re.compile(r'\{"\d+", "([A-Z]{2})", "([A-Z]{3})"')
    with open(PREFIX_TABLE) as f:
        for match in row.finditer(f.read()):
            code3.setdefault(match.group(1), match.group(2))
    code3["AG"] = "ANT"  # as the SDK's map has it
    lines = ['<!DOCTYPE RCC>',
             '<!-- The country picker\'s flags (written by scripts/generate_flag_resources.py). -->',
             '<RCC version="1.0">', '    <qresource prefix="/Flags">']
    seen = set()
    for iso in CODES:
        three = code3.get(iso)
        if not three or three in seen:
            continue
        seen.add(three)
        lines.append('        <file alias="Resources/Images/Flags/flag_%s.svg">@SOFTPHONE_ISO_FLAGS@/%s.svg</file>'
                     % (three.lower(), iso.lower()))
    lines += ['    </qresource>', '</RCC>']
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
