#pragma once
// International host names and their ASCII form by the browser rules (the
// WHATWG URL Standard's host parser, which applies UTS #46 non-transitionally,
// without hyphen checks, with the bidi and joiner rules); nullptr where those
// rules refuse the name. The expected forms are the standard's reference
// implementation's, which the cross-check test asks again.
#include <vector>

namespace halvorstine::relays::test {

struct InternationalHost {
  const char* host;
  const char* ascii;  // nullptr: refused
};

inline const std::vector<InternationalHost>& international_hosts() {
  static const std::vector<InternationalHost> hosts{
    // Symbols and emoji are valid in UTS #46, though not in IDNA2008.
    {"☃.net", "xn--n3h.net"},
    {"😀.example", "xn--e28h.example"},
    {"i❤.ws", "xn--i-7iq.ws"},
    // No hyphen checks: "--" in the third and fourth place, a leading or trailing "-".
    {"ab--c.bücher.example", "ab--c.xn--bcher-kva.example"},
    {"-x.bücher.example", "-x.xn--bcher-kva.example"},
    // Labels with Arabic-Indic digits, hyphens in the third and fourth place.
    {"بب--١.example", "xn-----etda10a.example"},
    {"ب١--٢.example", "xn-----etd2uh.example"},
    // An RTL label must begin with a letter (the bidi rule): digits alone are refused.
    {"١٢٣.example", nullptr},
    // Mapping: case, width and compatibility forms fold; ß and ς stay (non-transitional).
    {"bücher.example", "xn--bcher-kva.example"},
    {"BÜCHER.example", "xn--bcher-kva.example"},
    {"b%C3%BCcher.example", "xn--bcher-kva.example"},
    {"faß.de", "xn--fa-hia.de"},
    {"ß.de", "xn--zca.de"},
    {"ς.gr", "xn--3xa.gr"},
    // Punycode as given is checked, not only passed on.
    {"xn--fa-hia.de", "xn--fa-hia.de"},
    {"XN--BCHER-KVA.example", "xn--bcher-kva.example"},
    {"xn--n3h.net", "xn--n3h.net"},
    {"xn--ls8h.la", "xn--ls8h.la"},
    // Hyphens around international labels too.
    {"ä-.example", "xn----zfa.example"},
    {"-ä.example", "xn----0fa.example"},
    {"ab--ä.example", "xn--ab---ooa.example"},
    {"a-.bücher.example", "a-.xn--bcher-kva.example"},
    // The ideographic and full-width full stops separate labels.
    {"日本語。jp", "xn--wgv71a119e.jp"},
    {"日本語．jp", "xn--wgv71a119e.jp"},
    {"ｅｘａｍｐｌｅ.com", "example.com"},
    {"ⓐ.example", "a.example"},
    {"①.example", "1.example"},
    {"𝔘𝔫𝔦𝔠𝔬𝔡𝔢.example", "unicode.example"},
    {"a\xC2\xAD" "b.example", "ab.example"},
    {"℡.example", "tel.example"},
    {"ǅ.example", "xn--d-toa.example"},
    {"i❤️.ws", "xn--i-7iq.ws"},
    {"ÄÖÜ.de", "xn--4ca0bs.de"},
    {"à.example", "xn--0ca.example"},
    {"ä.example.", "xn--4ca.example."},
    {"1.ä", "1.xn--4ca"},
    {"a.b.c.ä", "a.b.c.xn--4ca"},
    {"a..ä", "a..xn--4ca"},
    // Right-to-left names that keep the bidi rule; the joiner rules.
    {"مثال.إختبار", "xn--mgbh0fb.xn--kgbechtv"},
    {"مثال١٢٣.example", "xn--mgbh0fb7lgh.example"},
    {"ب۱۲۳.example", "xn--ngb61bde.example"},
    {"۱۲۳.example", "xn--embcd.example"},
    {"ل\xE2\x80\x8C" "ا.example", "xn--mgb1ds31i.example"},
    {"עברית.example", "xn--5dbqzzl.example"},
    {"ابج١٢٣.ابج", "xn--mgbcm6sfg.xn--mgbcm"},
    {"ب-١.example", "xn----0mc6o.example"},
    {"ﺏ١.example", "xn--ngb8i.example"},
    // Refused: a joiner outside its context, a leading combining mark, bad Punycode.
    {"a\xE2\x80\x8D" "b.example", nullptr},
    {"\xCC\x80" "a.example", nullptr},
    {"xn--.example", nullptr},
    {"xn--a.example", nullptr},
    {"xn--ss-.de", nullptr},
    // Refused: names that break the bidi rule.
    {"١ب.example", nullptr},
    {"ب١۱.example", nullptr},
    {"٣موقع.example", nullptr},
    {"سلام.١٢٣", nullptr},
    {"x١٢٣.example", nullptr},
    // Refused: forbidden characters once decoded, code points UTS #46 disallows.
    {"ä%20.example", nullptr},
    {"ä%FF.example", nullptr},
    {"…example", nullptr},
    {"a‥b", nullptr},
    {"⒈.example", nullptr},
  };
  return hosts;
}

}  // namespace halvorstine::relays::test
