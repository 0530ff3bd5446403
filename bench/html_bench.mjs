// The page side of bench/html_bench.sh. `generate <dir>` writes 20 article pages with varied
// chrome (cookie banners, menus, breadcrumbs, share bars, ads, newsletter boxes, related lists,
// sidebars, footers, hidden dialogs, scripts) around a known body, and body.json with each page's
// body sentences. `compare <dir>` runs Mozilla Readability (on jsdom) on each page and compares
// its text with ours (NAME.zelk.txt, written by html_bench): tokens (characters / 4, white space
// runs counted as one character on both sides) and whether every body sentence survived.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [mode, dir] = process.argv.slice(2);

// A small seeded generator, so every run builds the same pages.
let seed = 20250303;
function random() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (list) => list[Math.floor(random() * list.length)];
const int = (low, high) => low + Math.floor(random() * (high - low + 1));
const money = () => `$${int(1, 999).toLocaleString('en-US')},${String(int(0, 999)).padStart(3, '0')}`;

const topics = [
  ['council', 'budget'], ['hospital', 'waiting list'], ['school board', 'enrolment'],
  ['water utility', 'tariff'], ['transit agency', 'ridership'], ['library', 'opening hours'],
  ['port authority', 'cargo volume'], ['housing office', 'rent index'], ['police', 'crime figures'],
  ['airport', 'passenger numbers'],
];
const verbs = ['rose', 'fell', 'climbed', 'dropped', 'grew', 'slipped'];
const months = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August',
  'September', 'October', 'November', 'December'];

// Each sentence is written once as HTML and once as the text a reader should keep.
function sentence(topic) {
  const [who, what] = topic;
  const forms = [
    () => [`The ${who} said its ${what} ${pick(verbs)} by ${int(2, 40)}.${int(0, 9)}% to ${money()} in ${pick(months)}.`],
    () => {
      const a = int(100, 999), b = int(10, 99);
      return [`Officials counted ${a} cases in the first quarter and ${b} in the second&nbsp;&mdash; a change the ${who} called &ldquo;significant&rdquo;.`,
        `Officials counted ${a} cases in the first quarter and ${b} in the second \u2014 a change the ${who} called \u201csignificant\u201d.`];
    },
    () => {
      const euros = int(2, 90);
      return [`A further &euro;${euros} million comes from the regional fund, according to the ${who}&rsquo;s report.`,
        `A further \u20ac${euros} million comes from the regional fund, according to the ${who}\u2019s report.`];
    },
    () => [`Between ${int(2015, 2020)} and ${int(2021, 2024)}, the ${what} changed in ${int(3, 12)} of ${int(13, 20)} districts.`],
    () => {
      const hours = int(2, 9), yes = int(5, 9), no = int(0, 4);
      return [`The meeting lasted ${hours}&frac12; hours and ended with a vote of ${yes}&ndash;${no}.`,
        `The meeting lasted ${hours}\u00bd hours and ended with a vote of ${yes}\u2013${no}.`];
    },
    () => [`Residents may send comments until ${int(1, 28)} ${pick(months)} to ${int(1, 200)} Main Street, room ${int(100, 499)}.`],
  ];
  const [html, text] = pick(forms)();
  return { html, text: text ?? html };
}

function body(topic, index) {
  const sentences = [];
  const parts = [];
  const title = `The ${topic[0]} reports on its ${topic[1]} for ${2020 + (index % 5)}`;
  const byline = `By ${pick(['Ann Lee', 'Omar Diaz', 'Kim Park', 'Lena Berg'])}, ${int(1, 28)} ${pick(months)} 2025`;
  sentences.push(title, byline);
  parts.push(`<h1>${title}</h1>`, `<p class="byline">${byline}</p>`);
  const paragraphs = int(4, 8);
  for (let p = 0; p < paragraphs; ++p) {
    const inParagraph = [];
    for (let s = int(2, 3); s > 0; --s) {
      const one = sentence(topic);
      inParagraph.push(one);
      sentences.push(one.text);
    }
    parts.push(`<p>${inParagraph.map((s) => s.html).join(' ')}</p>`);
    if (p === 1 && index % 3 !== 2) {
      const rows = [['Rent', '$7,000', '$7,000', '$1,000'], ['Repairs', money(), money(), ''],
        ['Staff', money(), money(), money()]];
      if (index % 2) rows.push(['Total', '$9,500', '$9,500', '$9,500']);
      parts.push('<table class="figures">\n<thead><tr><th>Item</th> <th>2024</th> <th>2025</th> <th>Change</th></tr></thead>\n<tbody>\n' +
        rows.map((r) => `<tr>${r.map((c) => `<td>${c}</td>`).join(' ')}</tr>`).join('\n') + '\n</tbody></table>');
      sentences.push('Item 2024 2025 Change', ...rows.map((r) => r.filter((c) => c).join(' ')));
    }
    if (p === 2 && index % 4 === 1) {
      const items = [1, 2, 3].map(() => `${pick(['North', 'South', 'East', 'West'])} district: ${int(10, 500)} households`);
      parts.push(`<ul>${items.map((i) => `<li>${i}</li>`).join('\n')}</ul>`);
      sentences.push(...items);
    }
    if (p === 3 && index % 5 === 0) {
      const quote = `We will publish the figures every ${pick(months)}, said the ${topic[0]}.`;
      parts.push(`<blockquote><p>${quote}</p></blockquote>`);
      sentences.push(quote);
    }
  }
  return { html: parts.join('\n'), sentences };
}

const chrome = {
  cookie: () => pick([
    '<div id="cookie-banner" class="cookie-banner"><p>We use cookies to give you the best experience. By continuing you agree to our cookie policy.</p><button>Accept all cookies</button><button>Reject non-essential</button><a href="/privacy">Manage preferences</a></div>',
    '<div class="cc-window" role="dialog" aria-label="cookieconsent"><span>This website uses cookies to ensure you get the best experience on our website.</span><a class="cc-btn">Got it!</a><a class="cc-link">Learn more</a></div>',
    '<div id="gdpr-consent-tool"><h2>Your privacy choices</h2><p>We and our 842 partners store and access information on your device for personalised ads and content, ad and content measurement, audience insights and product development.</p><button>Agree</button><button>Disagree</button></div>',
  ]),
  header: () => pick([
    '<header class="site-header"><a class="logo" href="/">The Daily Ledger</a><nav><ul><li><a href="/">Home</a></li><li><a href="/news">News</a></li><li><a href="/business">Business</a></li><li><a href="/sport">Sport</a></li><li><a href="/culture">Culture</a></li><li><a href="/opinion">Opinion</a></li></ul></nav><form role="search"><input type="search"><button>Search</button></form></header>',
    '<div id="masthead"><div class="brand">Metro Courier</div><ul class="menu main-menu"><li><a>World</a></li><li><a>Local</a></li><li><a>Money</a></li><li><a>Weather</a></li><li><a>Obituaries</a></li></ul><div class="user-nav"><a>Sign in</a> <a>Subscribe</a></div></div>',
    '<div class="navbar navbar-expand"><a class="navbar-brand">Harbour Times</a><ul class="navbar-nav"><li class="nav-item">Latest</li><li class="nav-item">Investigations</li><li class="nav-item">Podcasts</li><li class="nav-item">Events</li></ul></div>',
  ]),
  breadcrumbs: () => pick([
    '<nav aria-label="breadcrumb"><ol class="breadcrumb"><li>Home</li><li>News</li><li>Local government</li></ol></nav>',
    '<div class="breadcrumbs"><a>Home</a> &rsaquo; <a>Politics</a> &rsaquo; <a>City hall</a></div>',
  ]),
  share: () => pick([
    '<div class="share-buttons"><a>Share on Facebook</a><a>Share on X</a><a>Share on LinkedIn</a><a>Email this article</a><a>Print</a></div>',
    '<ul class="social-share"><li><a>Facebook</a></li><li><a>WhatsApp</a></li><li><a>Copy link</a></li></ul>',
  ]),
  ad: () => pick([
    '<div class="ad ad-leaderboard"><span>Advertisement</span><a>Refinance today and save up to 30% on your mortgage payments</a></div>',
    '<div id="div-gpt-ad-1620" class="advert"><p>ADVERTISEMENT</p><p>Luxury cruises from $499 per person, book before Friday</p></div>',
    '<div class="sponsor-box"><h4>Sponsored</h4><p>Five tricks dentists do not want you to know</p></div>',
    '<aside class="promo"><a>Try our premium edition free for 30 days</a></aside>',
  ]),
  newsletter: () => pick([
    '<div class="newsletter-signup"><h3>Get the morning briefing</h3><p>The day\'s top stories in your inbox every weekday at 7am.</p><form><input type="email" placeholder="Email"><button>Sign up</button></form></div>',
    '<section id="subscribe-box"><h3>Never miss a story</h3><p>Join 120,000 readers who get our newsletter.</p><button>Subscribe now</button></section>',
  ]),
  related: () => pick([
    '<section class="related-posts"><h2>Related stories</h2><ul><li><a>Mayor unveils new parks plan</a></li><li><a>Bus fares to rise in autumn</a></li><li><a>Library extends weekend hours</a></li><li><a>What the new tax rules mean for you</a></li></ul></section>',
    '<aside><h2>More from the newsroom</h2><article><h3>Bridge repairs delayed again</h3><p>Work will now finish in 2026.</p></article><article><h3>Record turnout at city poll</h3><p>Almost 64% of voters took part.</p></article></aside>',
  ]),
  sidebar: () => '<aside class="sidebar"><h3>Most read</h3><ol><li>Storm closes coastal road</li><li>Ten places to eat this summer</li><li>Council approves stadium</li><li>Teacher wins national award</li><li>Traffic changes this weekend</li></ol></aside>',
  footer: () => pick([
    '<footer class="site-footer"><div><a>About us</a> <a>Contact</a> <a>Careers</a> <a>Advertise with us</a> <a>Terms of use</a> <a>Privacy policy</a></div><p>&copy; 2025 The Daily Ledger Ltd. All rights reserved. Registered in England No. 01234567.</p></footer>',
    '<div id="footer" role="contentinfo"><p>Metro Courier, 1 Press Lane. Copyright &copy; 1998&ndash;2025. Reproduction without permission is prohibited.</p><ul class="social"><li>Facebook</li><li>Instagram</li><li>YouTube</li></ul></div>',
  ]),
  modal: () => '<div class="modal" style="display: none" aria-hidden="true"><h2>You have read 3 free articles this month</h2><p>Subscribe for unlimited access from $1 a week.</p></div>',
  scripts: () => '<script>window.dataLayer = window.dataLayer || []; function gtag(){dataLayer.push(arguments);} gtag("js", new Date()); document.write("</div><p>tracking pixel</p>");</script><noscript><img src="pixel.gif"></noscript>',
};

function page(index) {
  const topic = topics[index % topics.length];
  const b = body(topic, index);
  const kinds = Object.keys(chrome).filter(() => random() < 0.7);
  const use = (kind) => (kinds.includes(kind) ? chrome[kind]() : '');
  const layout = index % 4;
  const articleOpen = ['<main id="main"><article class="story">', '<article>',
    '<div id="content"><div class="post-content entry">', '<div class="story-body">'][layout];
  const articleClose = ['</article></main>', '</article>', '</div></div>', '</div>'][layout];
  const html = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>${b.sentences[0]} | ${pick(['The Daily Ledger', 'Metro Courier', 'Harbour Times'])}</title>
<link rel="stylesheet" href="/site.css"><style>body{font-family:serif} .ad{min-height:90px}</style>
${use('scripts')}</head>
<body class="article-page">
${use('cookie')}
${use('header')}
${use('ad')}
<div class="container">
${use('breadcrumbs')}
${articleOpen}
${b.html.split('\n').slice(0, 2).join('\n')}
${use('share')}
${b.html.split('\n').slice(2).join('\n')}
${use('newsletter')}
${articleClose}
${use('sidebar')}
</div>
${use('related')}
${use('modal')}
${use('footer')}
</body></html>`;
  return { html, sentences: b.sentences };
}

const normalize = (text) => text.replace(/\s+/g, ' ').trim();
const tokens = (text) => Math.ceil([...normalize(text)].length / 4);

if (mode === 'generate') {
  const bodies = {};
  for (let i = 0; i < 20; ++i) {
    const name = `page${String(i + 1).padStart(2, '0')}`;
    const { html, sentences } = page(i);
    writeFileSync(join(dir, `${name}.html`), html);
    bodies[name] = sentences;
  }
  writeFileSync(join(dir, 'body.json'), JSON.stringify(bodies, null, 1));
} else if (mode === 'compare') {
  const { JSDOM, VirtualConsole } = await import('jsdom');
  const { Readability } = await import('@mozilla/readability');
  const bodies = JSON.parse(readFileSync(join(dir, 'body.json'), 'utf8'));
  const rows = [];
  let ours = 0, theirs = 0, lostOurs = 0, lostTheirs = 0, sentences = 0;
  for (const [name, expected] of Object.entries(bodies)) {
    const html = readFileSync(join(dir, `${name}.html`), 'utf8');
    const dom = new JSDOM(html, { url: 'https://example.org/news/story', virtualConsole: new VirtualConsole() });
    const article = new Readability(dom.window.document).parse();
    const readability = normalize(article?.textContent ?? '');
    const zelk = normalize(readFileSync(join(dir, `${name}.zelk.txt`), 'utf8'));
    const missing = (text) => expected.filter((s) => !text.includes(normalize(s)));
    const lost = missing(zelk);
    const lostR = missing(readability);
    const o = tokens(zelk), t = tokens(readability);
    ours += o; theirs += t; lostOurs += lost.length; lostTheirs += lostR.length; sentences += expected.length;
    rows.push([name, expected.length, o, t, (o / t).toFixed(2), lost.length, lostR.length]);
    for (const s of lost) console.log(`  ${name}: ours lost: ${s}`);
  }
  const header = ['page', 'body lines', 'our tokens', 'Readability tokens', 'ratio', 'lost (ours)', 'lost (Readability)'];
  console.log(header.join('\t'));
  for (const row of rows) console.log(row.join('\t'));
  const ratio = ours / theirs;
  console.log(['total', sentences, ours, theirs, ratio.toFixed(3), lostOurs, lostTheirs].join('\t'));
  console.log(`target: our tokens within 15% of Readability's (${ratio <= 1.15 && ratio >= 0.85 ? 'met' : 'missed'}), no body line lost (${lostOurs === 0 ? 'met' : 'missed'})`);
  process.exitCode = lostOurs === 0 ? 0 : 1;
} else {
  console.error('usage: node html_bench.mjs generate|compare <dir>');
  process.exitCode = 2;
}
