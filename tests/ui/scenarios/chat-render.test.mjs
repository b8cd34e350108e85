// Chat message rendering in Qt WebEngine: the inline and line rules, mentions, embeds and attachments, and a
// hostile message rendered inert. Everything is built node by node; the checks read the result back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPage } from '../../node/lib/page-host.mjs';
import { SIGNED_OUT } from './website.mjs';

let session;
before(async () => {
  session = await startPage({ setup: { replies: SIGNED_OUT }, env: { TZ: 'Europe/Paris' } });
  await session.waitFor(() => !document.body.classList.contains('is-booting'));
});
after(async () => {
  if (session) await session.close();
});

// Renders text through renderMarkdown and reads the nodes back as markup.
const markdown = (cases) => session.page.evaluate(async (list) => {
  const m = await import('./app/polling.js');
  return list.map(([text, mentions]) => {
    const box = document.createElement('div');
    box.appendChild(m.renderMarkdown(text, mentions));
    return box.innerHTML;
  });
}, cases);

const UL = '<ul class="discord-list__bullets">';
const MENTION = '<span class="discord-list__mention">';
const link = (url, label = url) => `<a href="#" data-open="${url}">${label}</a>`;

test('inline and line rules', async () => {
  const cases = [
    ['**b** and __b__', '<strong>b</strong> and <strong>b</strong>'],
    ['*i* and _i_', '<em>i</em> and <em>i</em>'],
    ['~~gone~~', '<s>gone</s>'],
    ['||hidden||', '<span class="discord-list__spoiler" tabindex="0">hidden</span>'],
    ['`a*b*c`', '<code>a*b*c</code>'],
    ['```x **y**```', '<pre>x **y**</pre>'],
    ['****', '****'],
    ['``', '``'],
    ['**unclosed', '**unclosed'],
    ['**bold *and italic***', '<strong>bold <em>and italic</em></strong>'],
    ['**a __b ~~c~~__**', '<strong>a <strong>b <s>c</s></strong></strong>'],
    ['\\*not escaped*', '\\<em>not escaped</em>'],
    ['# One', '<div class="discord-list__h discord-list__h--1">One</div>'],
    ['### Three **b**', '<div class="discord-list__h discord-list__h--3">Three <strong>b</strong></div>'],
    ['#### Four', '#### Four'],
    ['#Word', '#Word'],
    ['-# small print', '<div class="discord-list__subtext">small print</div>'],
    ['- a\n* b', `${UL}<li>a</li><li>b</li></ul>`],
    ['- a\ntext\n- b', `${UL}<li>a</li></ul>text${UL}<li>b</li></ul>`],
    ['> q1\n> q2', '<blockquote>q1<br>q2</blockquote>'],
    ['> q1\n>\n> q3', '<blockquote>q1<br><br>q3</blockquote>'],
    ['a\n\nb', 'a<br><br>b'],
    ['```js\nconst a = 1;\n  b();\n```', '<pre class="discord-list__codeblock">const a = 1;\n  b();</pre>'],
    ['```\nno closing fence', '```<br>no closing fence'],
  ];
  const got = await markdown(cases.map(([text]) => [text]));
  cases.forEach(([text, want], i) => assert.equal(got[i], want, JSON.stringify(text)));
});

test('links open only absolute http and https targets', async () => {
  const cases = [
    ['[label](https://nerith.example/p)', link('https://nerith.example/p', 'label')],
    ['[plain](http://nerith.example/p)', link('http://nerith.example/p', 'plain')],
    ['[**label**](https://x.example)', link('https://x.example', '**label**')],
    ['[js](javascript:alert)', 'js'],
    ['[data](data:text/html,hi)', 'data'],
    ['[rel](/news/3)', 'rel'],
    ['[ftp](ftp://x.example/f)', 'ftp'],
    ['see https://x.example/a?b=1 now', `see ${link('https://x.example/a?b=1')} now`],
    ['<https://x.example/in>', `&lt;${link('https://x.example/in')}&gt;`],
    ['say "https://x.example/q"', `say "${link('https://x.example/q')}"`],
    ['nohttps://x.example', 'nohttps://x.example'],
  ];
  const got = await markdown(cases.map(([text]) => [text]));
  cases.forEach(([text, want], i) => assert.equal(got[i], want, text));
});

test('mentions show the stored label, else a generic one; custom emoji load from the chat service', async () => {
  const mentions = [{ token: '<@1>', label: '@Ann' }, { token: '<@&9>', label: '@Modos' }, { token: '<@&9>', label: '@Staff' }];
  const [got] = await markdown([['<@1> <@!2> <@&3> <@&9> <#4> @here @everyone @heretic <:wave:123> <a:dance:456>', mentions]]);
  const chip = (text) => `${MENTION}${text}</span>`;
  const emoji = (name, file) => `<img class="discord-emoji" draggable="false" alt=":${name}:" src="https://cdn.discordapp.com/emojis/${file}">`;
  assert.equal(got, [chip('@Ann'), chip('@utilisateur'), chip('@rôle'), chip('@Staff'), chip('#salon'), chip('@here'),
    chip('@everyone'), '@heretic', emoji('wave', '123.png'), emoji('dance', '456.gif')].join(' '));
});

test('a custom emoji that cannot be loaded goes, and the text around it stays', async () => {
  // The chat service's image host refuses every request here.
  const refuse = (req) => (req.url().startsWith('https://cdn.discordapp.com/') ? req.abort('failed') : req.continue());
  await session.page.setRequestInterception(true);
  session.page.on('request', refuse);
  try {
    const html = await session.page.evaluate(async () => {
      const m = await import('./app/polling.js');
      const box = document.createElement('div');
      document.body.appendChild(box);
      box.appendChild(m.renderMarkdown('Bravo <:trophy:123> à tous <a:dance:456> !', []));
      // Listeners added after the page's own hear the end of each load after it.
      await Promise.all([...box.querySelectorAll('img')].map((img) => new Promise((resolve) => {
        img.addEventListener('error', resolve, { once: true });
        img.addEventListener('load', resolve, { once: true });
      })));
      box.remove();
      return box.innerHTML;
    });
    assert.equal(html, 'Bravo  à tous  !');
  } finally {
    session.page.off('request', refuse);
    await session.page.setRequestInterception(false);
  }
});

test('embeds and attachments', async () => {
  const out = await session.page.evaluate(async () => {
    const m = await import('./app/polling.js');
    const body = (msg) => {
      const box = document.createElement('div');
      box.appendChild(m.buildRichBody(msg));
      return box;
    };
    const ts = '2026-08-21T19:30:00Z';
    const cards = body({ embeds: [
      { title: 'Linked', url: 'https://x.example/e', color: 0, footer: { text: 'Nerith' }, timestamp: ts },
      { title: 'Not linked', url: 'javascript:alert(1)', color: 0x1fbd200, timestamp: ts, fields: [
        { name: 'A', value: '**1**', inline: true }, { name: 'B', value: '2' }] },
      { description: 'only <@1>', author: { name: 'Bot', iconUrl: 'http://x.example/i.png' }, footer: { text: 'no time' }, timestamp: 'soon' },
    ] }, []).querySelectorAll('.discord-embed');
    const gallery = body({ attachments: [
      { url: 'https://cdn.example/a/SHOT.PNG', filename: 'SHOT.PNG', contentType: null },
      { url: 'https://cdn.example/a/SPOILER_cat.webp', filename: 'SPOILER_cat.webp', contentType: 'image/webp' },
      { url: 'https://cdn.example/a/clip.mp4', filename: 'clip.mp4', contentType: null },
      { url: 'http://cdn.example/a/plain.png', filename: 'plain.png', contentType: 'image/png' },
      { url: 'ftp://cdn.example/a/notes.txt', filename: 'notes.txt', contentType: 'text/plain' },
      { url: 'https://cdn.example/a/SPOILER_', filename: 'SPOILER_', contentType: 'application/zip' },
    ] });
    const describe = (card) => ({
      border: card.style.borderLeftColor,
      title: card.querySelector('.discord-embed__title') && card.querySelector('.discord-embed__title').outerHTML,
      fields: [...card.querySelectorAll('.discord-embed__field')].map((f) => f.className + '|' + f.textContent),
      desc: card.querySelector('.discord-embed__desc') && card.querySelector('.discord-embed__desc').innerHTML,
      author: card.querySelector('.discord-embed__author') && card.querySelector('.discord-embed__author').innerHTML,
      footer: card.querySelector('.discord-embed__footer') && card.querySelector('.discord-embed__footer').textContent,
    });
    return {
      exact: m.formatExact(ts),
      cards: [...cards].map(describe),
      galleryItems: [...gallery.querySelectorAll('.discord-msg__gallery > *')].map((n) => n.tagName + '.' + n.className + '|' + (n.querySelector('img') ? n.querySelector('img').alt : n.alt || '')),
      spoilerTag: gallery.querySelector('.discord-spoiler__tag') && gallery.querySelector('.discord-spoiler__tag').textContent,
      video: (() => { const v = gallery.querySelector('video'); return v && { controls: v.controls, preload: v.preload }; })(),
      files: [...gallery.querySelectorAll('.discord-msg__file')].map((f) => `${f.tagName}|${f.getAttribute('data-open')}|${f.textContent}`),
      empty: body({}).innerHTML,
    };
  });
  assert.equal(out.exact, '21 août 2026 à 21:30', 'exact time in French, in the reader\'s time zone');
  const [linked, plain, third] = out.cards;
  assert.equal(linked.border, '', 'colour 0 keeps the default border');
  assert.equal(linked.title, '<a class="discord-embed__title" href="#" data-open="https://x.example/e">Linked</a>');
  assert.equal(linked.footer, `Nerith • ${out.exact}`);
  assert.equal(plain.border, 'rgb(251, 210, 0)', 'only the low 24 bits of the colour');
  assert.equal(plain.title, '<div class="discord-embed__title">Not linked</div>');
  assert.deepEqual(plain.fields, ['discord-embed__field discord-embed__field--inline|A1', 'discord-embed__field|B2']);
  assert.equal(plain.footer, out.exact, 'a time alone');
  assert.equal(third.desc, `only ${MENTION}@utilisateur</span>`);
  assert.equal(third.author, 'Bot', 'an icon that is not https is not loaded');
  assert.equal(third.footer, 'no time');
  assert.deepEqual(out.galleryItems, [
    'IMG.discord-msg__gallery-img|SHOT.PNG',
    'DIV.discord-spoiler|cat.webp',
    'VIDEO.discord-msg__gallery-video|',
  ]);
  assert.equal(out.spoilerTag, 'SPOILER');
  assert.deepEqual(out.video, { controls: true, preload: 'metadata' });
  assert.deepEqual(out.files, [
    'A|http://cdn.example/a/plain.png|plain.png',
    'DIV|null|notes.txt',
    'A|https://cdn.example/a/SPOILER_|fichier',
  ]);
  assert.equal(out.empty, '');
});

test('an embed field with neither a name nor a value to show is left out, and so is a list or a card of only such', async () => {
  const out = await session.page.evaluate(async () => {
    const m = await import('./app/polling.js');
    const cards = (embeds) => {
      const box = document.createElement('div');
      box.appendChild(m.buildRichBody({ embeds }));
      return [...box.querySelectorAll('.discord-embed')].map((c) => c.textContent);
    };
    const fieldsOf = (fields) => {
      const box = document.createElement('div');
      box.appendChild(m.buildRichBody({ embeds: [{ title: 'T', fields }] }));
      const list = box.querySelector('.discord-embed__fields');
      return list && [...list.children].map((f) => `${f.className}|${f.querySelector('.discord-embed__field-name').textContent}`
        + `|${f.querySelector('.discord-embed__field-value').textContent}`);
    };
    const nothing = [{ name: 5, value: { v: 1 } }, { name: '', value: '' }, {}, { name: null, value: [], inline: true }];
    return {
      mixed: fieldsOf([...nothing, { name: 'Nom', value: 7 }, { name: false, value: 'Valeur', inline: true }]),
      none: fieldsOf(nothing),
      // An embed with nothing else to show is no card at all.
      cards: cards([{ title: 1, description: {}, color: 0xff0000, author: {}, fields: nothing }, {}, { title: 'Seul' }]),
    };
  });
  assert.deepEqual(out.mixed, ['discord-embed__field|Nom|', 'discord-embed__field discord-embed__field--inline||Valeur']);
  assert.equal(out.none, null, 'no fields block');
  assert.deepEqual(out.cards, ['Seul']);
});

test('gallery media that cannot be loaded go, and the gallery with its last one', async () => {
  // A 1 x 1 picture for the host that answers; every other media request fails.
  const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');
  const serve = (req) => {
    if (req.url().startsWith('https://ok.example/')) return req.respond({ status: 200, contentType: 'image/png', body: PNG });
    return req.url().startsWith('https://gone.example/') ? req.abort('failed') : req.continue();
  };
  await session.page.setRequestInterception(true);
  session.page.on('request', serve);
  try {
    const out = await session.page.evaluate(async () => {
      const m = await import('./app/polling.js');
      const attachments = (host) => [
        { url: `https://gone.example/a.png`, filename: 'a.png', contentType: 'image/png' },
        { url: `https://${host}/SPOILER_b.png`, filename: 'SPOILER_b.png', contentType: 'image/png' },
        { url: 'https://gone.example/c.mp4', filename: 'c.mp4', contentType: 'video/mp4' },
        { url: 'https://gone.example/d.txt', filename: 'd.txt', contentType: 'text/plain' },
      ];
      const render = async (host) => {
        const box = document.createElement('div');
        document.body.appendChild(box);
        box.appendChild(m.buildRichBody({ content: 'Regardez', attachments: attachments(host) }));
        // Listeners added after the page's own hear the end of each load after it.
        await Promise.all([...box.querySelectorAll('img, video')].map((media) => new Promise((resolve) => {
          for (const name of ['error', 'load', 'loadedmetadata']) media.addEventListener(name, resolve, { once: true });
        })));
        box.remove();
        const gallery = box.querySelector('.discord-msg__gallery');
        return { gallery: gallery && [...gallery.children].map((n) => n.className), files: box.querySelectorAll('.discord-msg__file').length,
          text: box.firstChild.textContent };
      };
      return { allGone: await render('gone.example'), oneLoads: await render('ok.example') };
    });
    assert.deepEqual(out.allGone, { gallery: null, files: 1, text: 'Regardez' });
    assert.deepEqual(out.oneLoads, { gallery: ['discord-spoiler'], files: 1, text: 'Regardez' });
  } finally {
    session.page.off('request', serve);
    await session.page.setRequestInterception(false);
  }
});

test('an embed left with nothing to show by images that cannot be loaded goes, and a part of only such an image', async () => {
  const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');
  // The picture host answers; every other image request fails, the chat service's emoji host's too.
  const serve = (req) => {
    if (req.url().startsWith('https://ok.example/')) return req.respond({ status: 200, contentType: 'image/png', body: PNG });
    return /^https:\/\/(gone\.example|cdn\.discordapp\.com)\//.test(req.url()) ? req.abort('failed') : req.continue();
  };
  await session.page.setRequestInterception(true);
  session.page.on('request', serve);
  try {
    const gone = 'https://gone.example/p.png';
    const cases = {
      image: [{ imageUrl: gone, color: 0xff0000 }],
      thumbAndImage: [{ thumbnailUrl: gone, imageUrl: gone }],
      authorIcon: [{ author: { iconUrl: gone } }],
      footerIcon: [{ footer: { iconUrl: gone } }],
      emojiOnly: [{ description: '<:trophy:123>' }],
      refusedIcon: [{ author: { iconUrl: 'http://x.example/i.png' } }],
      partsStay: [{ title: 'Reste', imageUrl: gone, author: { name: 'Bot', iconUrl: gone }, footer: { text: 'Pied', iconUrl: gone } }],
      loads: [{ imageUrl: 'https://ok.example/p.png' }, { imageUrl: gone }],
    };
    const out = await session.page.evaluate(async (all) => {
      const m = await import('./app/polling.js');
      const render = async (embeds) => {
        const box = document.createElement('div');
        document.body.appendChild(box);
        box.appendChild(m.buildRichBody({ content: 'Regardez', embeds }));
        // Listeners added after the page's own hear the end of each load after it.
        await Promise.all([...box.querySelectorAll('img')].map((img) => new Promise((resolve) => {
          for (const name of ['error', 'load']) img.addEventListener(name, resolve, { once: true });
        })));
        box.remove();
        return [...box.querySelectorAll('.discord-embed')].map((card) =>
          `${[...card.children].map((c) => c.className).join(',')}|${card.textContent}`);
      };
      const got = {};
      for (const [name, embeds] of Object.entries(all)) got[name] = await render(embeds);
      return got;
    }, cases);
    for (const name of ['image', 'thumbAndImage', 'authorIcon', 'footerIcon', 'emojiOnly', 'refusedIcon']) {
      assert.deepEqual(out[name], [], name);
    }
    assert.deepEqual(out.partsStay, ['discord-embed__author,discord-embed__title,discord-embed__footer|BotRestePied']);
    assert.deepEqual(out.loads, ['discord-embed__image|']);
  } finally {
    session.page.off('request', serve);
    await session.page.setRequestInterception(false);
  }
});

// Text that tries every way in: markup, event attributes, script and data links, media from odd schemes,
// nesting far past anything real, and lines long enough to expose a slow scan.
const HOSTILE = {
  id: 'evil', channelId: 'c', channelName: '<img src=x onerror="window.__pwned=1">',
  author: { name: '<script>window.__pwned=1</script>', avatarUrl: 'javascript:window.__pwned=1' },
  timestamp: new Date().toISOString(),
  url: 'javascript:window.__pwned=1',
  content: [
    '<script>window.__pwned=1</script><img src=x onerror="window.__pwned=1"><b onclick="window.__pwned=1">b</b>',
    '[click](javascript:window.__pwned=1) [data](data:text/html,<script>window.__pwned=1</script>) [vb](vbscript:x)',
    '<iframe src="javascript:window.__pwned=1"></iframe> &lt;b&gt; &amp;',
    `deep ${'**__~~||*_'.repeat(2000)}core${'_*||~~__**'.repeat(2000)}`,
    `long ${'*a [b]( <@1 '.repeat(20000)}`,
    'x'.repeat(300000),
  ].join('\n'),
  mentions: [{ token: '<@1>', label: '<img src=x onerror="window.__pwned=1">' }],
  embeds: [{ title: '<svg onload="window.__pwned=1">', url: 'javascript:window.__pwned=1', description: '<script>x</script>',
    thumbnailUrl: 'javascript:window.__pwned=1', imageUrl: 'data:image/svg+xml,<svg onload="window.__pwned=1"/>',
    author: { name: '<b>x</b>', iconUrl: 'javascript:1' }, footer: { text: '<i>f</i>', iconUrl: 'data:,x' },
    fields: [{ name: '<u>n</u>', value: '<script>v</script>' }] }],
  attachments: [
    { url: 'javascript:window.__pwned=1', filename: '<img src=x onerror=alert(1)>.png', contentType: 'image/png' },
    { url: 'data:video/mp4;base64,AAAA', filename: 'v.mp4', contentType: 'video/mp4' },
    { url: 'javascript:window.__pwned=1', filename: 'evil.exe', contentType: null },
  ],
};

test('a hostile message renders inert, in the feed and in the message dialog', async () => {
  await session.page.evaluate(async (msg) => {
    const m = await import('./app/polling.js');
    m.renderDiscord({ messages: [msg] });
    m.openMessageModal(msg);
  }, HOSTILE);
  // Every image of the row and the dialog has loaded or failed: a handler smuggled onto one would have run.
  await session.waitFor(() => [
    ...document.querySelectorAll('#feed-list .discord-msg img'), ...document.querySelectorAll('#message-modal img'),
  ].every((img) => img.complete));
  const report = await session.page.evaluate(() => {
    const row = document.querySelector('#feed-list .discord-msg');
    const dialog = document.getElementById('message-modal');
    const scan = (root) => {
      const all = [...root.querySelectorAll('*')];
      return {
        tags: [...new Set(all.map((n) => n.tagName.toLowerCase()))].sort(),
        handlers: all.filter((n) => [...n.attributes].some((a) => /^on/i.test(a.name))).length,
        hrefs: [...new Set(all.filter((n) => n.hasAttribute('href')).map((n) => n.getAttribute('href')))],
        opens: all.filter((n) => n.hasAttribute('data-open')).map((n) => n.getAttribute('data-open')),
        srcs: all.filter((n) => n.hasAttribute('src')).map((n) => n.getAttribute('src')),
      };
    };
    const link = document.getElementById('modal-discord-link');
    return {
      feed: scan(row),
      dialog: scan(dialog),
      author: row.querySelector('.discord-msg__author').textContent,
      channel: row.querySelector('.discord-msg__channel').textContent,
      // The renderer copes with the whole text (the dialog is given the raw message here); the feed keeps
      // the message cut to its bound.
      deepText: document.getElementById('modal-content').textContent.includes('core'),
      longText: document.getElementById('modal-content').textContent.length,
      feedText: row.querySelector('.feed__discord').textContent.length,
      dialogLink: { open: link.getAttribute('data-open'), disabled: link.getAttribute('aria-disabled'), cls: link.classList.contains('is-disabled') },
      pwned: window.__pwned === 1,
    };
  });
  assert.equal(report.pwned, false);
  for (const [where, scan] of Object.entries({ feed: report.feed, dialog: report.dialog })) {
    for (const bad of ['script', 'iframe', 'object', 'embed', 'b', 'u', 'i']) {
      assert.ok(!scan.tags.includes(bad), `${where}: no <${bad}> from the message`);
    }
    assert.equal(scan.handlers, 0, `${where}: no event attribute`);
    assert.deepEqual(scan.hrefs.filter((h) => h !== '#'), [], `${where}: links only through data-open`);
    for (const url of scan.opens) assert.match(url, /^https?:\/\//, `${where}: ${url}`);
    for (const src of scan.srcs) {
      assert.ok(/^https:\/\//.test(src) || src.startsWith('data:image/svg+xml,%3Csvg%20xmlns'), `${where}: src ${src.slice(0, 60)}`);
    }
  }
  assert.equal(report.author, HOSTILE.author.name, 'the name shows as the text it is');
  assert.equal(report.channel, HOSTILE.channelName);
  assert.ok(report.deepText, 'deep nesting still shows its innermost text');
  assert.ok(report.longText > 300000, 'long lines are all there');
  assert.ok(report.feedText <= 4000 + 6000, `the feed row holds ${report.feedText} characters of it`);
  assert.deepEqual(report.dialogLink, { open: null, disabled: 'true', cls: true }, 'a javascript: message link is refused');
});
