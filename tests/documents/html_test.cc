// The HTML extraction both readers share: character references, blocks, table rows, hidden
// elements, page chrome, and markup as real pages write it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/html_readers.h"
#include "documents/internal/html_entities.h"

namespace zelk {
namespace {

using documents::htmlText;

// Each case compares the whole extracted text. A numeric reference of zero, a surrogate or a value
// past U+10FFFF becomes U+FFFD. Codes 0x80–0x9F take their Windows-1252 character where one
// exists, and 0x81 stays as it is. Decoding happens once, so &amp;lt; leaves &lt;. Legacy names
// such as copy, not, amp and AMP decode without ';', even before letters: &notit; gives ¬it;.
// Unknown names, &NBSP; and a bare & stay literal.
TEST(HTMLText, Cases) {
  // Block elements, including buttons, labels and options, end lines, while inline ones run
  // together. Whitespace collapses outside pre, which keeps its indentation and drops only its
  // leading newline. Tables put a tab between cells and a newline between rows and keep empty
  // cells. Paragraphs or breaks inside a cell become spaces. A caption gets its own line, and
  // cells with no tr still form a row.
  struct Case {
    // Script, style, noscript, template, svg, math and iframe are dropped, along with elements
    // hidden by the hidden attribute, aria-hidden="true", display:none, visibility:hidden in any
    // case or with !important, or a dialog without open. hidden=until-found and aria-hidden=false
    // stay. A script that never closes takes the rest of the input.
    const char* html;
    // Page-level header, footer, nav and aside go, but inside article or main they stay. Chrome
    // roles and class or id words such as cookie-banner, consent, newsletter, share, ad, advert,
    // sponsor, promo, breadcrumb and navbar are dropped. Words that merely contain one, like
    // shadow, download, loader or adventure, stay. A role=dialog goes only when labelled or named
    // for consent.
    const char* text;
  } cases[] = {
      // Character references: every HTML5 name, numbers in both bases, decoded once.
      {"a &rsaquo; b &middot; &copy; 2024", "a \u203A b \u00B7 \u00A9 2024"},
      {"1&nbsp;000&nbsp;&nbsp;kg", "1 000 kg"},
      {"&#8250;&#x203A;&#X203a;&#65&#x41;", "\u203A\u203A\u203AAA"},
      {"&#0;&#xD800;&#x110000;&#99999999999;", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"&#x80;&#150;&#x81;", "\u20AC\u2013\u0081"},  // Windows-1252 where it has a meaning
      {"&amp;lt;b&amp;gt; &amp;amp;amp;", "&lt;b&gt; &amp;amp;"},
      {"&NotEqualTilde; &Afr;", "\u2242\u0338 \U0001D504"},
      {"&copy2024 &notit; &amp &AMP;", "\u00A92024 \u00ACit; & &"},  // names without ';'
      {"&NBSP; &unknown; &# &#x; & AT&T", "&NBSP; &unknown; &# &#x; & AT&T"},
      {"&hellip;&apos;&#39;&mdash;", "\u2026''\u2014"},
      // Blocks break lines; inline elements do not.
      {"<button>Accept all cookies</button><button>Reject non-essential</button>",
       "Accept all cookies\nReject non-essential"},
      {"<P class=\"x\">One</P><p>Two", "One\nTwo"},
      {"<h2>Title</h2><ul><li>one<li>two</ul><dl><dt>k<dd>v</dl>", "Title\none\ntwo\nk\nv"},
      {"<p>a <b>bold</b> and <a href=x>link</a><span>s</span></p>", "a bold and links"},
      {"x<br>y<br/>z<hr class=a>w</br>v", "x\ny\nz\nw\nv"},
      {"<form><label>Name</label><label>Email</label><select><option>A<option>B</select></form>",
       "Name\nEmail\nA\nB"},
      {"<div>  lots   of\n\n  space  </div>", "lots of space"},
      {"<pre>\n  line 1\n    line 2\n</pre>after", "  line 1\n    line 2\nafter"},
      {"<pre>code</pre><pa>b</pa>", "code\nb"},
      // Tables: one line per row, cells separated by one tab, empty cells kept.
      {"<table><tr><td>Rent</td><td>$7,000</td><td>$7,000</td><td>$1,000</td></tr></table>",
       "Rent\t$7,000\t$7,000\t$1,000"},
      {"<table><tr><th>Item<th><th>Total<tr><td><td>5<td></table>", "Item\t\tTotal\n\t5\t"},
      {"<table><tr><td><p>Two</p><p>paragraphs</p></td><td>a<br>b</td></tr></table>",
       "Two paragraphs\ta b"},
      {"<table><caption>Costs</caption><thead><tr><th>A<th>B<tbody><tr><td>1<td>2</table>end",
       "Costs\nA\tB\n1\t2\nend"},
      {"<table><td>no<td>row</table>", "no\trow"},
      {"<td\nclass=a>c</td>", "c"},
      // What carries no document content.
      {"a<script type=\"x\">var s = '</div><p>';</script>b", "ab"},
      {"<STYLE>p{}</Style>x<noscript>n</noscript><template><p>t</p></template>", "x"},
      {"<p>k<svg><text>chart</text></svg><math>m</math><iframe>f</iframe>", "k"},
      {"<svg/><p>after a self-closed svg</p>", "after a self-closed svg"},
      {"<aside>a page of nothing but a note</aside>", "a page of nothing but a note"},
      {"<script>never closed<p>text", ""},  // as in a browser, the rest is script
      {"<p>1</p><div hidden>2</div><p aria-hidden=\"true\">3</p>"
       "<p style=\"color:red; display: none\">4</p><p style=\"VISIBILITY:hidden!important\">5</p>"
       "<dialog>6</dialog><dialog open>7</dialog><p hidden=until-found>8</p><p>9</p>",
       "1\n7\n8\n9"},
      {"<p>keep <span aria-hidden=false>this</span> <span style=\"display:block\">too</span>",
       "keep this too"},
      // Page chrome: nav, aside, header and footer of the page, and named chrome.
      {"<header>Site</header><nav>Menu</nav><article><header>By Ann</header><p>Body text of "
       "the article.</p><footer>Filed under news</footer></article><aside>More</aside>"
       "<footer>Copyright</footer>",
       "By Ann\nBody text of the article.\nFiled under news"},
      {"<main><header>Main header</header><p>Main body text.</p></main><div role=contentinfo>"
       "Page info</div><div role=banner>Banner</div>",
       "Main header\nMain body text."},
      {"<p>Body text stays here.</p><div role=navigation>1</div><div role=complementary>2</div>"
       "<ul role=menu><li>3</ul><div role=menubar>4</div><div role=alertdialog class=consent>5"
       "</div><div role=dialog aria-label=cookieconsent>6</div><div role=dialog "
       "id=CybotCookiebotDialog>"
       "7</div><div role=dialog>A dialog</div><div class=cookieconsent>word</div>",
       "Body text stays here.\nA dialog\nword"},
      {"<p>Body text stays here.</p><div class=\"cookie-banner\">a</div><div id=consent_box>b"
       "</div><div class=newsletter>c</div><form class=\"subscribe\">d</form><div class=\"share"
       "\">e</div><ul class=social-links><li>f</ul><section class=\"related\">g</section><div "
       "class=ad>h</div><div class=\"ADS\">i</div><div id=advert-1>j</div><div class=sponsor>k"
       "</div><div class=\"promo\">l</div><ol class=breadcrumb><li>m</ol><div class=main-menu>n"
       "</div><div class=navbar>o</div><div class=nav>p</div><div aria-label=\"Share this\">q"
       "</div><div class=\"advertisement\">r</div><div class=\"sponsored\">s</div><a "
       "class=skip-link>t</a>",
       "Body text stays here."},
      {"<p>Body text stays here.</p><div class=site-header>header</div><div class=shadow>"
       "shadow</div><a class=download>download</a><div class=\"read-more\">read</div>"
       "<address class=address>address</address><div class=loader>loader</div>"
       "<div class=\"adventure\">adventure</div>",
       "Body text stays here.\nheader\nshadow\ndownload\nread\naddress\nloader\nadventure"},
      // A wrapper named like chrome that holds the document's heading is the document.
      {"<div class=\"cookie-consent\">We use cookies.</div><div class=\"page share-bar-on\">"
       "<h1>Heading</h1><p>Body</p><div class=share>Share</div></div>",
       "Heading\nBody"},
      {"<table class=\"share-price\"><tr><td>Close<td>12.50</table><p>Body text stays here.</p>",
       "Close\t12.50\nBody text stays here."},
      // The title comes first unless the text holds it or its main part.
      {"<title>Quarterly report</title><p>Revenue rose.</p>", "Quarterly report\nRevenue rose."},
      {"<title>Quarterly report | Acme</title><h1>Quarterly report</h1><p>Revenue rose.</p>",
       "Quarterly report\nRevenue rose."},
      {"<title>A &amp;\n B</title>", "A & B"},
      {"<svg><title>icon</title></svg><p>x</p>", "x"},
      // Markup as real pages write it.
      {"<!DOCTYPE html><!-- <p>comment</p> --><?xml x?><p>a</p><!--><!---><p>b", "a\nb"},
      {"<p>a<!-- never closed <p>b", "a"},
      {"<![CDATA[x < y]]><p>z", "x < y\nz"},
      {"<a title=\"a > b\" href='c>d'>link</a>", "link"},
      {"a < b and c <> d, <<a>x", "a < b and c <> d, <x"},
      {"<DIV>One<DIV>Two</div></DIV>Three", "One\nTwo\nThree"},
      {"</span></div></p>a</td></tr></table>b", "ab"},  // stray end tags
      {"<ul><li>one<li>two<ul><li>inner</ul><li>three</ul>", "one\ntwo\ninner\nthree"},
      {"<p>unclosed<div>block</div>tail", "unclosed\nblock\ntail"},
      {"<div class=\"share\"/><p>kept after a self-closed div</p>", "kept after a self-closed div"},
      {"<p>cut off <a href=\"x", "cut off"},
  };
  // The title comes first unless the text already holds it or its part before " | ", and a title
  // inside svg is ignored. Doctype, comments and processing instructions vanish: <!--> closes at
  // once, and an unclosed comment hides the rest. CDATA text stays. A '>' inside a quoted
  // attribute does not end the tag, a '<' that starts no tag is text, stray end tags are ignored,
  // and a tag cut off at the end is dropped.
  for (const Case& c : cases) EXPECT_EQ(htmlText(c.html), c.text) << c.html;
}

// The lookup takes the name as written after '&', with or without its ';'. Legacy names such as
// AElig and Aacute match without it, others like rsaquo only with it, and case must match exactly.
TEST(HTMLText, NamedReferencesAreTheWholeTable) {
  EXPECT_EQ(documents::namedCharacterReference("zwnj;"), "\u200C");
  EXPECT_EQ(documents::namedCharacterReference("AElig"), "\u00C6");
  EXPECT_EQ(documents::namedCharacterReference("Aacute"), "\u00C1");
  EXPECT_EQ(documents::namedCharacterReference("CounterClockwiseContourIntegral;"), "\u2233");
  EXPECT_EQ(documents::namedCharacterReference("rsaquo"), std::nullopt);  // needs its ';'
  EXPECT_EQ(documents::namedCharacterReference("Copy;"), std::nullopt);   // names keep their case
}

// A news article with every kind of chrome around a known body.
std::string articlePage() {
  // A raw string, so quotes and newlines are literal. The document.write string holds </div><p>
  // markup that must stay inside the script rather than open a paragraph.
  return R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Council sets the 2025 budget &rsaquo; City News</title>
<link rel="stylesheet" href="s.css"><style>.x{display:none}</style>
<script>window.dataLayer=[];document.write("</div><p>tracking</p>");</script></head>
<body class="single post-template has-sidebar">
<div id="cookie-notice" role="dialog" aria-label="Cookie consent"><p>We use cookies to improve
your experience.</p><button>Accept all cookies</button><button>Reject non-essential</button></div>
<a class="skip" href="#main">Skip to content</a>
<header class="site-header"><div class="logo">City News</div>
<nav class="main-nav"><ul><li><a href="/">Home</a></li><li><a href="/politics">Politics</a></li>
<li><a href="/sport">Sport</a></li></ul></nav></header>
<div class="top-ad" id="ad-slot-1">Advertisement: Buy gold now</div>
<ol class="breadcrumbs"><li>Home &rsaquo;</li><li>Politics &rsaquo;</li><li>Budget</li></ol>
<main id="main"><article>
<header><h1>Council sets the 2025 budget</h1><p class="byline">By Ann Lee &middot; 3 March 2025</p></header>
<div class="share-bar"><a href="#">Share on Facebook</a><a href="#">Share on X</a><a href="#">Email</a></div>
<p>The council approved a budget of $4.2 million on Tuesday, up 3.5% from last year.</p>
<p>Housing receives the largest share, $1.8 million, while parks get $640,000.</p>
<table class="budget"><thead><tr><th>Item</th><th>2024</th><th>2025</th><th>Change</th></tr></thead>
<tbody><tr><td>Rent</td><td>$7,000</td><td>$7,000</td><td>$1,000</td></tr>
<tr><td>Repairs</td><td>$12,500</td><td></td><td>&minus;$500</td></tr></tbody></table>
<aside class="pullquote">"We kept every promise," the mayor said.</aside>
<p>The vote passed 7&ndash;2 after a debate of nearly four hours&hellip;</p>
<div class="newsletter-signup"><h3>Get our newsletter</h3><form><input type="email"><button>Subscribe</button></form></div>
<p>Residents can comment until 31 March at the town hall, 12 Main Street.</p>
<footer class="article-footer">Filed under: Politics</footer>
</article></main>
<section class="related-articles"><h2>Related stories</h2><ul><li><a>Mayor re-elected</a></li>
<li><a>Parks plan unveiled</a></li></ul></section>
<div class="sponsored-content">Sponsored: Visit sunny beaches</div>
<div style="display:none">Loading comments&hellip;</div>
<footer class="site-footer"><p>&copy; 2025 City News. All rights reserved.</p>
<ul class="social"><li>Facebook</li><li>Instagram</li></ul></footer>
</body></html>)";
}

TEST(HTMLText, ArticlePageKeepsTheBodyAndLeavesOutTheChrome) {
  std::string text = htmlText(articlePage());
  const std::vector<std::string> body = {
      "Council sets the 2025 budget",
      "By Ann Lee \u00B7 3 March 2025",
      "The council approved a budget of $4.2 million on Tuesday, up 3.5% from last year.",
      "Housing receives the largest share, $1.8 million, while parks get $640,000.",
      "Item\t2024\t2025\tChange",
      "Rent\t$7,000\t$7,000\t$1,000",
      "Repairs\t$12,500\t\t\u2212$500",
      "The vote passed 7\u20132 after a debate of nearly four hours\u2026",
      "Residents can comment until 31 March at the town hall, 12 Main Street.",
      "Filed under: Politics",
  };
  // Each miss prints the whole extracted text, so a failure shows what came out.
  for (const std::string& line : body) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- in ---\n" << text;
  }
  const std::vector<std::string> chrome = {
      "cookies",   "Reject",    "Politics\n", "Sport",     "Buy gold", "Budget\n",
      "Facebook",  "Share on",  "newsletter", "Subscribe", "Related",  "Mayor re-elected",
      "Sponsored", "Loading",   "rights",     "Instagram", "tracking", "mayor said",
      "\u203A",    "dataLayer", "City News",
  };
  for (const std::string& noise : chrome) {
    EXPECT_EQ(text.find(noise), std::string::npos) << noise << "\n--- in ---\n" << text;
  }
  // The title repeats the heading with the site's name, so it is not added again.
  EXPECT_EQ(text.rfind("Council sets the 2025 budget", 0), 0u);
  // rfind at 0 checks that the text starts with the heading, and find from position 1 then shows
  // it appears nowhere else.
  EXPECT_EQ(text.find("Council sets the 2025 budget", 1), std::string::npos);
}

TEST(HTMLText, PageOfOnlyChromeKeepsItsWholeText) {
  std::string html =
      "<nav><a>Home</a> <a>Prices</a></nav><div class=\"cookie-banner\">Cookies help us.</div>"
      "<footer>Opening hours: 9 to 17, phone 555 0100</footer><p>Hi</p><p hidden>draft</p>";
  // Without its chrome only "Hi" would remain, so every visible part is kept, with the nav links
  // joined on one line. The hidden draft still goes.
  EXPECT_EQ(htmlText(html),
            "Home Prices\nCookies help us.\nOpening hours: 9 to 17, phone 555 0100\nHi");
  // Some text of its own under a fifth of the page, but hundreds of characters, is the page.
  std::string own(450, 'x');
  // 450 own characters against 3000 of nav is 450 / 3450, about 13%, under a fifth, yet the nav is
  // still dropped.
  std::string longChrome = "<nav>" + std::string(3000, 'n') + "</nav><p>" + own + "</p>";
  EXPECT_EQ(htmlText(longChrome), own);
  // A page whose every element is hidden is read rather than refused.
  EXPECT_EQ(htmlText("<div style=\"display:none\"><p>Total: 42</p></div>"), "Total: 42");
}

TEST(HTMLText, HostileMarkupEndsInLinearTimeWithoutDeepRecursion) {
  // 10 MB of tags that never close, of the kinds that imply ends and of the kinds that do not.
  std::string unclosed;
  // Each unit holds exactly one w, so the count of w in the output equals the unit count only if
  // no word is lost or repeated. 10u << 20 is 10 MiB.
  size_t units = 0;
  while (unclosed.size() < (10u << 20)) {
    unclosed += "<div><p><li><td><tr><b><span class=x><table><svg/>w ";
    ++units;
  }
  std::string text = htmlText(unclosed);
  size_t words = 0;
  for (char c : text) words += c == 'w';
  EXPECT_EQ(words, units);

  // 100000 nested divs with a paragraph at the bottom. The inner text must come out in order
  // between the outer paragraphs.
  std::string deep = "<p>before</p>";
  for (int i = 0; i < 100000; ++i) deep += "<div class=c>";
  deep += "<p>deepest</p>";
  for (int i = 0; i < 100000; ++i) deep += "</div>";
  deep += "<p>after</p>";
  EXPECT_EQ(htmlText(deep), "before\ndeepest\nafter");

  // 24 MB of openings whose tags never end: a browser shows nothing, and so do we, at once.
  std::string openings;
  while (openings.size() < (24u << 20)) openings += "<script<style x<p <div<a ";
  // No '>' appears anywhere, so the first tag never ends and the whole 24 MiB is one unfinished
  // tag.
  EXPECT_EQ(htmlText(openings), "");

  // Inline elements nested past any real depth, then stray end tags of every kind.
  std::string inline_;
  for (int i = 0; i < 500000; ++i) inline_ += "<b>";
  inline_ += "x";
  // Each group closes an i and a td that were never opened and one of the 500000 b elements, so
  // only the b ends match. The final paragraph must still start a new line.
  for (int i = 0; i < 500000; ++i) inline_ += "</i></td></b>";
  inline_ += "<p>y</p>";
  EXPECT_EQ(htmlText(inline_), "x\ny");
}

}  // namespace
}  // namespace zelk
