/*
 * Checks the XML decoder by feeding it short documents and comparing the tokens, error texts and
 * line numbers that come out. The helper Tokens drains a decoder into a list of printed strings,
 * and the table tests run it twice per document, once from memory and once from 3-byte reads,
 * expecting the same list from both. Tests that set decoder options or compare two decoders call
 * Token themselves and set the options before the first call. A failed Token result marks the end
 * of a document, whether it carries ErrEOF or a real error.
 */
#include "kaltolib/zyvo25/xml/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace kalto::xml {
namespace {

// Tokens in a compact printed form, then "ERR <text>" or "EOF". With chunk,
// the decoder reads the document from a source that hands out that many
// bytes at a time, so that its runs over the buffer meet the buffer's end.
std::vector<std::string> Tokens(std::string_view doc, size_t chunk = 0) {
  // Counts the bytes already handed out. The source lambda captures it and doc by reference, so
  // both have to outlive the decoder, which is declared after them.
  size_t at = 0;
  auto d = chunk == 0 ? std::make_unique<Decoder>(doc)
                      : std::make_unique<Decoder>(ReadFunc([&](char* buf, size_t n) -> zelc::Result<size_t> {
                          // The read is limited by the caller's buffer, the chunk size and what is
                          // left of the document. Once at reaches doc.size() this gives 0, which
                          // is how the source signals its end. A 7-byte document with chunk 3 is
                          // delivered as 3, 3, 1 and then 0 bytes, if the buffer has room for 3.
                          size_t k = std::min({n, chunk, doc.size() - at});
                          std::copy_n(doc.data() + at, k, buf);
                          at += k;
                          return k;
                        }));
  std::vector<std::string> out;
  // The cap keeps a decoder that never reports an end from hanging the test. Such a list would
  // have neither "EOF" nor "ERR" as its last item, so the comparison fails instead.
  for (int i = 0; i < 1000; ++i) {
    auto t = d->Token();
    if (!t) {
      // End of input arrives as an error too, so it is told apart by identity and not by its text.
      out.push_back(t.error().Is(zelc::ErrEOF) ? "EOF" : "ERR " + t.error().Text());
      return out;
    }
    const Token& k = **t;
    switch (k.kind) {
      case TokenKind::StartElement: {
        // A name space is printed in braces before the local name and left out when empty: name b
        // in space u with attribute x=1 becomes "<{u}b x=1>". A wrongly resolved prefix therefore
        // shows up in the string comparison.
        std::string s = "<" + (k.start.Name.Space.empty() ? "" : "{" + k.start.Name.Space + "}") + k.start.Name.Local;
        for (const Attr& a : k.start.Attr) {
          s += " " + (a.Name.Space.empty() ? "" : "{" + a.Name.Space + "}") + a.Name.Local + "=" + a.Value;
        }
        out.push_back(s + ">");
        break;
      }
      case TokenKind::EndElement:
        out.push_back("</" + (k.end.Space.empty() ? "" : "{" + k.end.Space + "}") + k.end.Local + ">");
        break;
      // The data is copied into a string here, so the collected list does not depend on the token
      // after the next call to Token.
      case TokenKind::CharData: out.push_back("T:" + std::string(k.data)); break;
      case TokenKind::Comment: out.push_back("C:" + std::string(k.data)); break;
      case TokenKind::ProcInst: out.push_back("P:" + k.target + ":" + std::string(k.data)); break;
      case TokenKind::Directive: out.push_back("D:" + std::string(k.data)); break;
    }
  }
  return out;
}

// Drops the tokens that came before the failure. Calling back() is valid because the first pass of
// the loop in Tokens adds an item whatever the decoder returns.
std::string LastError(std::string_view doc) { return Tokens(doc).back(); }

TEST(DecoderTest, SyntaxErrorsCarryTheirLine) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {"<a>", "ERR XML syntax error on line 1: unexpected EOF"},
      {"<a>\n<b></b>\n", "ERR XML syntax error on line 3: unexpected EOF"},
      {"<!-x>", "ERR XML syntax error on line 1: invalid sequence <!- not part of <!--"},
      {"<!-- a -- b -->", "ERR XML syntax error on line 1: invalid sequence \"--\" not allowed in comments"},
      {"<![CDAT[x]]>", "ERR XML syntax error on line 1: invalid <![ sequence"},
      {"<a><![CDATA[x", "ERR XML syntax error on line 1: unexpected EOF in CDATA section"},
      {"<a></ >", "ERR XML syntax error on line 1: expected element name after </"},
      {"<a></a x>", "ERR XML syntax error on line 1: invalid characters between </a and >"},
      {"< a>", "ERR XML syntax error on line 1: expected element name after <"},
      {"<? x?>", "ERR XML syntax error on line 1: expected target name after <?"},
      {"<a/b>", "ERR XML syntax error on line 1: expected /> in element"},
      {"<a =\"1\">", "ERR XML syntax error on line 1: expected attribute name in element"},
      {"<a b>", "ERR XML syntax error on line 1: attribute name without = in element"},
      {"<a b=c>", "ERR XML syntax error on line 1: unquoted or missing attribute value in element"},
      {"<a>x]]>y</a>", "ERR XML syntax error on line 1: unescaped ]]> not in CDATA section"},
      {"<a b=\"<\">", "ERR XML syntax error on line 1: unescaped < inside quoted string"},
      {"<a>&#X41;</a>", "ERR XML syntax error on line 1: invalid character entity &# (no semicolon)"},
      {"<a>&#0;</a>", "ERR XML syntax error on line 1: illegal character code U+0000"},
      {"<a>&#1114112;</a>", "ERR XML syntax error on line 1: invalid character entity &#1114112;"},
      {"<a>&nope;</a>", "ERR XML syntax error on line 1: invalid character entity &nope;"},
      {"<a>& b</a>", "ERR XML syntax error on line 1: invalid character entity & (no semicolon)"},
      {"<a>\xff</a>", "ERR XML syntax error on line 1: invalid UTF-8"},
      {"<a>\x01</a>", "ERR XML syntax error on line 1: illegal character code U+0001"},
      {"<a>plain\x01</a>", "ERR XML syntax error on line 1: illegal character code U+0001"},
      {"<a>plain\xff</a>", "ERR XML syntax error on line 1: invalid UTF-8"},
      {"<a b=\"plain\x01\"/>", "ERR XML syntax error on line 1: illegal character code U+0001"},
      {"<a\n\n  b=\"1\"\n>\n</c>", "ERR XML syntax error on line 5: element <a> closed by </c>"},
      {"<a\xc3\x97></a>", "ERR XML syntax error on line 1: invalid XML name: a\xc3\x97"},
      {"<a\xc2\xb7 \xe4\xb8\x80=\"1\"/>", "EOF"},
      {"<\xc2\xb7" "a/>", "ERR XML syntax error on line 1: invalid XML name: \xc2\xb7" "a"},
      {"</a>", "ERR XML syntax error on line 1: unexpected end element </a>"},
      {"<a>\n\n</b>", "ERR XML syntax error on line 3: element <a> closed by </b>"},
      {"<x:a xmlns:x=\"u\"></a>", "ERR XML syntax error on line 1: element <a> in space x closed by </a> in space \"\""},
      {"<a:b:c/>", "ERR XML syntax error on line 1: expected element name after <"},
      {"<?xml version=\"1.1\"?><a/>", "ERR xml: unsupported version \"1.1\"; only version 1.0 is supported"},
      {"<?xml version=\"1.0\" encoding=\"latin1\"?><a/>",
       "ERR xml: encoding \"latin1\" declared but Decoder.CharsetReader is nil"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LastError(c.doc), c.want) << c.doc;
    // Reading in 3-byte pieces moves the buffer's end into the middle of tags, references and
    // multi-byte characters. Error text and line number must not depend on that.
    EXPECT_EQ(Tokens(c.doc, 3).back(), c.want) << "3-byte reads: " << c.doc;
  }
}

// The rows fix how input maps to tokens. A self-closing tag gives a start and an end token, text
// and an adjacent CDATA section stay two tokens, and both "\r\n" and a lone "\r" become "\n". A
// prefix with no binding is kept as the name space itself, and an attribute without a prefix does
// not take the default name space. A comment inside a directive is replaced by one space.
TEST(DecoderTest, TokenStreams) {
  struct Case {
    const char* doc;
    std::vector<std::string> want;
  } cases[] = {
      {"<a/>", {"<a>", "</a>", "EOF"}},
      {"<a></a>", {"<a>", "</a>", "EOF"}},
      {"<a>a&lt;b&#x41;&#66;c</a>", {"<a>", "T:a<bABc", "</a>", "EOF"}},
      {"<a>&#xD800;</a>", {"<a>", "T:\xEF\xBF\xBD", "</a>", "EOF"}},
      {"<a b=\"x\r\ny\rz\tw\">p\r\nq\rr<![CDATA[s\r\nt]]></a>",
       {"<a b=x\ny\nz\tw>", "T:p\nq\nr", "T:s\nt", "</a>", "EOF"}},
      {"<a><![CDATA[a<b&c]]></a>", {"<a>", "T:a<b&c", "</a>", "EOF"}},
      {"<a>]]&gt;</a>", {"<a>", "T:]]>", "</a>", "EOF"}},
      {"<a b=\"]]>\"/>", {"<a b=]]>>", "</a>", "EOF"}},
      {"<a xsi:type=\"T\"/>", {"<a {xsi}type=T>", "</a>", "EOF"}},
      {"<a xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\" i:type=\"T\"/>",
       {"<a {xmlns}i=http://www.w3.org/2001/XMLSchema-instance {http://www.w3.org/2001/XMLSchema-instance}type=T>",
        "</a>", "EOF"}},
      {"<a xmlns=\"u\"><b x=\"1\"/></a><c/>",
       {"<{u}a xmlns=u>", "<{u}b x=1>", "</{u}b>", "</{u}a>", "<c>", "</c>", "EOF"}},
      {"<:a/>", {"<:a>", "</:a>", "EOF"}},
      {"<a xml:lang=\"en\"/>", {"<a {http://www.w3.org/XML/1998/namespace}lang=en>", "</a>", "EOF"}},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>",
       {"P:xml:version=\"1.0\" encoding=\"UTF-8\"", "<a>", "</a>", "EOF"}},
      {"<?xml version = \"1.1\"?><a/>", {"P:xml:version = \"1.1\"", "<a>", "</a>", "EOF"}},
      {"<!DOCTYPE a [<!-- x --><!ENTITY e \"v>\">]><a/>", {"D:DOCTYPE a [ <!ENTITY e \"v>\">]", "<a>", "</a>", "EOF"}},
      {"<a> <!--c--> </a>", {"<a>", "T: ", "C:c", "T: ", "</a>", "EOF"}},
      {"<a/><b/>", {"<a>", "</a>", "<b>", "</b>", "EOF"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Tokens(c.doc), c.want) << c.doc;
    EXPECT_EQ(Tokens(c.doc, 3), c.want) << "3-byte reads: " << c.doc;
  }
}

// An end tag gets the name space its element was opened with: bound and
// unbound prefixes, bindings made and undone inside, the reserved prefixes;
// read whole from memory and in 3-byte pieces, where names cross the
// buffer's end and take the general way.
TEST(DecoderTest, EndTagsTakeTheirElementsNameSpace) {
  // The reserved xml prefix resolves to this name space although no document in the table declares
  // it.
  const std::string x = "http://www.w3.org/XML/1998/namespace";
  struct Case {
    std::string doc;
    std::vector<std::string> want;
  } cases[] = {
      {"<p:a xmlns:p=\"u\"><p:b></p:b></p:a>", {"<{u}a {xmlns}p=u>", "<{u}b>", "</{u}b>", "</{u}a>", "EOF"}},
      {"<p:a></p:a>", {"<{p}a>", "</{p}a>", "EOF"}},
      {"<a xmlns=\"u\"><b xmlns=\"v\"></b><c></c></a>",
       {"<{u}a xmlns=u>", "<{v}b xmlns=v>", "</{v}b>", "<{u}c>", "</{u}c>", "</{u}a>", "EOF"}},
      {"<p:a xmlns:p=\"u\"><p:b xmlns:p=\"v\"></p:b></p:a>",
       {"<{u}a {xmlns}p=u>", "<{v}b {xmlns}p=v>", "</{v}b>", "</{u}a>", "EOF"}},
      {"<a xmlns=\"u\"><b xmlns=\"\"></b></a>", {"<{u}a xmlns=u>", "<b xmlns=>", "</b>", "</{u}a>", "EOF"}},
      {"<xml:a></xml:a>", {"<{" + x + "}a>", "</{" + x + "}a>", "EOF"}},
      {"<xmlns:a></xmlns:a>", {"<{xmlns}a>", "</{xmlns}a>", "EOF"}},
      {"<xmlns></xmlns>", {"<xmlns>", "</xmlns>", "EOF"}},
      {"<a></b>", {"<a>", "ERR XML syntax error on line 1: element <a> closed by </b>"}},
      {"<p:a xmlns:p=\"u\"></q:a>",
       {"<{u}a {xmlns}p=u>", "ERR XML syntax error on line 1: element <a> in space p closed by </a> in space q"}},
  };
  for (const Case& c : cases) {
    // Inner bindings have to be undone at the right moment. In "<a xmlns=\"u\"><b
    // xmlns=\"v\"></b><c></c></a>", b closes in v, and c, which follows it, must be back in u.
    EXPECT_EQ(Tokens(c.doc), c.want) << c.doc;
    EXPECT_EQ(Tokens(c.doc, 3), c.want) << "3-byte reads: " << c.doc;
  }
  // Names without a prefix and without a binding take the default space.
  for (std::string_view doc : {"<a></a>", "<a xmlns=\"u\"></a>"}) {
    Decoder d(doc);
    // Has to be set before the first Token call, since the first start tag already uses it.
    d.DefaultSpace = "d";
    std::vector<std::string> got;
    while (true) {
      auto t = d.Token();
      if (!t) break;
      // Start and end token each add one entry, so a document with a single element must give
      // exactly two equal spaces.
      if ((*t)->kind == TokenKind::StartElement) got.push_back((*t)->start.Name.Space);
      if ((*t)->kind == TokenKind::EndElement) got.push_back((*t)->end.Space);
    }
    // An xmlns declaration in the document wins over DefaultSpace, so "d" is expected just for the
    // document that has none.
    std::string space = doc.find("xmlns") == std::string_view::npos ? "d" : "u";
    EXPECT_EQ(got, (std::vector<std::string>{space, space})) << doc;
  }
}

// A character reference that lands where the text buffer grows (found by
// fuzzing: the digits were read from the old buffer).
TEST(DecoderTest, ReferencesAtEveryBufferSize) {
  // Growing the text by one byte per round puts the two references at each offset from 0 to 299,
  // so a growth of the buffer within that range falls on them. With k = 2 the text is "xxAB":
  // &#65; is decimal for A, &#x42; hexadecimal for B.
  for (size_t k = 0; k < 300; ++k) {
    std::string text(k, 'x');
    std::string doc = "<a>" + text + "&#65;&#x42;</a>";
    EXPECT_EQ(Tokens(doc), (std::vector<std::string>{"<a>", "T:" + text + "AB", "</a>", "EOF"})) << k;
  }
}

// Callers may go on calling Token after a failure, so the result has to repeat itself: end of
// input stays end of input, and a syntax error comes back with the same text instead of decoding
// going on behind it.
TEST(DecoderTest, ErrorsAndEndOfInputStay) {
  Decoder d("<a></a>");
  ASSERT_TRUE(d.Token());
  ASSERT_TRUE(d.Token());
  for (int i = 0; i < 3; ++i) {
    auto t = d.Token();
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Is(zelc::ErrEOF));
  }
  // The reference name ends at the "<" and no semicolon was seen, so the message quotes "&x"
  // without one.
  Decoder bad("<a>&x</a>");
  ASSERT_TRUE(bad.Token());
  auto e1 = bad.Token();
  auto e2 = bad.Token();
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e1.error().Text(), e2.error().Text());
  // The structured error travels as a payload inside the general one. The null check comes first
  // because the line and message are read through this pointer.
  const SyntaxError* se = e1.error().Payload<SyntaxError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Line, 1);
  EXPECT_EQ(se->Msg, "invalid character entity &x (no semicolon)");
}

// Decodes one long document from memory and from a source in step. The 2000 elements make the
// streamed decoder refill its buffer many times, and the 7-byte reads cut tags and references at
// shifting places.
TEST(DecoderTest, StreamingSourceMatchesMemory) {
  std::string doc = "<r xmlns=\"urn:x\">";
  for (int i = 0; i < 2000; ++i) doc += "<e a=\"" + std::to_string(i) + "\">t&amp;" + std::to_string(i) + "</e>\n";
  doc += "</r>";
  size_t pos = 0;
  Decoder streamed([&](char* buf, size_t n) -> zelc::Result<size_t> {
    size_t k = std::min<size_t>({n, 7, doc.size() - pos});  // small, odd reads
    std::copy_n(doc.data() + pos, k, buf);
    pos += k;
    return k;
  });
  Decoder mem(doc);
  while (true) {
    auto a = mem.Token();
    auto b = streamed.Token();
    // If one decoder stops earlier than the other, the test ends here, before either result is
    // dereferenced below. When both stop together the loop ends.
    ASSERT_EQ(bool(a), bool(b));
    if (!a) break;
    ASSERT_EQ((*a)->kind, (*b)->kind);
    EXPECT_EQ((*a)->data, (*b)->data);
    EXPECT_EQ((*a)->start, (*b)->start);
  }
  // Line counting has to survive refills as well. The document holds 2000 newlines, one after each
  // e element.
  EXPECT_EQ(mem.Line(), streamed.Line());
}

TEST(DecoderTest, LenientModeClosesAndKeepsReferences) {
  struct Case {
    const char* doc;
    std::vector<std::string> tokens;
    const char* end;  // the error that ends the tokens
  } cases[] = {
      // An unknown reference stays as written, beside the known ones.
      {"<p><br><i a=1>x&nbsp;&amp;y</i></p>", {"<p", "<br", "/br", "<i", "x&nbsp;&y", "/i", "/p"}, "EOF"},
      // A mismatched end closes what is open, then has nothing to close.
      {"<p><i>x</b>", {"<p", "<i", "x", "/i", "/p"}, "XML syntax error on line 1: unexpected end element </b>"},
  };
  for (const auto& c : cases) {
    // The same document runs in both modes, so each row also proves that leniency is what lets it
    // through.
    for (bool strict : {false, true}) {
      Decoder d(c.doc);
      d.Strict = strict;
      // Naming br here makes the decoder supply its end tag, which is why "/br" stands in the
      // expected list though the document never closes it.
      d.AutoClose = {"br"};
      std::vector<std::string> got;
      std::string end;
      while (true) {
        auto t = d.Token();
        if (!t) {
          end = t.error().Text();
          break;
        }
        if ((*t)->kind == TokenKind::StartElement) got.push_back("<" + (*t)->start.Name.Local);
        if ((*t)->kind == TokenKind::EndElement) got.push_back("/" + (*t)->end.Local);
        if ((*t)->kind == TokenKind::CharData) got.push_back(std::string((*t)->data));
      }
      if (strict) {
        // The strict decoder refuses what the lenient one let through.
        EXPECT_NE(got, c.tokens) << c.doc;
        EXPECT_NE(end, "EOF") << c.doc;
        continue;
      }
      EXPECT_EQ(got, c.tokens) << c.doc;
      EXPECT_EQ(end, c.end) << c.doc;
    }
  }
}

// Covers the two extension points. A replacement from Entity is delivered as plain text, so
// "<you>" does not open an element. A CharsetReader wraps the remaining input once the declaration
// names an encoding.
TEST(DecoderTest, CustomEntitiesAndCharsetReader) {
  Decoder d("<a>&me;</a>");
  d.Entity["me"] = "<you>";
  ASSERT_TRUE(d.Token());
  auto t = d.Token();
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->data, "<you>");

  Decoder c("<?xml version=\"1.0\" encoding=\"X-Upper\"?><a>b</a>");
  c.CharsetReader = [](std::string_view label, ReadFunc in) -> zelc::Result<ReadFunc> {
    // The declaration says "X-Upper", yet the label is compared in lower case: the decoder folds
    // it before the call.
    if (label != "x-upper") return zelc::Fail("no such charset");
    // The inner source is captured by value, so the returned function keeps its own copy after
    // CharsetReader has returned.
    return ReadFunc([in](char* buf, size_t n) -> zelc::Result<size_t> {
      auto k = in(buf, n);
      // A failed read skips the conversion and is returned unchanged. The conversion works in
      // place and keeps the byte count.
      if (k) {
        for (size_t i = 0; i < *k; ++i) {
          if (buf[i] == 'b') buf[i] = 'B';
        }
      }
      return k;
    });
  };
  std::vector<std::string> got;
  while (true) {
    auto k = c.Token();
    if (!k) break;
    if ((*k)->kind == TokenKind::CharData) got.emplace_back((*k)->data);
  }
  // The document contains a small b, so a capital B proves that the text after the declaration
  // went through the converter.
  EXPECT_EQ(got, std::vector<std::string>{"B"});
}

}  // namespace
}  // namespace kalto::xml
