// Website replies of a busy evening: staff announcements split in parts, chat with markdown, embeds and media,
// two news items, two live streams and a few switched-off game areas.
import { drawPng } from './website.mjs';

const ago = (now, s) => new Date(now - s * 1000).toISOString();
const MEDIA = 'https://media.nerith.test';
export const WEB_BASE = 'http://localhost:3000';

export function feedReplies(now = Date.now()) {
  const staff = { name: 'Équipe Nerith', avatarUrl: `${MEDIA}/avatars/staff.png` };
  const discord = { messages: [
    { id: 'm-chat', channelId: 'c2', channelName: 'général', author: { name: 'Ayla', avatarUrl: `${MEDIA}/avatars/ayla.png` }, timestamp: ago(now, 90),
      content: 'Qui vient au **raid** ce soir ? <@11> <@&5> on part de <#7> à 21h ||surprise au boss final|| https://nerith.example/raid',
      mentions: [{ token: '<@11>', label: '@Brann' }], url: 'https://discord.com/channels/1/2/100',
      attachments: [{ url: `${MEDIA}/att/SPOILER_carte.png`, filename: 'SPOILER_carte.png', contentType: 'image/png' },
        { url: 'https://nerith.example/files/guide.pdf', filename: 'guide-du-raid.pdf', contentType: 'application/pdf' }],
      embeds: [], },
    { id: 'm-part2', channelId: 'c1', channelName: 'annonces', author: staff, timestamp: ago(now, 3595),
      content: '- Correctifs du donjon\n- *Nouvelle* monture\n> Merci pour vos retours !',
      url: 'https://discord.com/channels/1/1/201' },
    { id: 'm-part1', channelId: 'c1', channelName: 'annonces', author: staff, timestamp: ago(now, 3600),
      content: '# Mise à jour 1.4.2\nDisponible dès maintenant, voir [les notes](https://nerith.example/notes).',
      url: 'https://discord.com/channels/1/1/200',
      embeds: [{ title: 'Notes de version 1.4.2', url: 'https://nerith.example/notes', description: 'Équilibrage des **classes** et nouvelles quêtes.',
        color: 0xfbd200, fields: [{ name: 'Taille', value: '312 Mo', inline: true }, { name: 'Durée', value: '5 min', inline: true }],
        footer: { text: 'Nerith' }, timestamp: ago(now, 3600) }] },
    { id: 'm-old', channelId: 'c2', channelName: 'général', author: { name: 'Brann', avatarUrl: null }, timestamp: ago(now, 86400 * 2),
      content: 'GG à tous pour le tournoi `1v1` :trophy:', url: 'https://discord.com/channels/1/2/50' },
  ] };
  const news = { news: [
    { id: 'saison 3/réveil', title: 'Saison 3 : le Réveil des dragons', createdAt: ago(now, 7200), imageUrl: '/uploads/saison3.png',
      content: '<p>La <b>saison 3</b> arrive   avec de nouveaux <i>donjons</i>, des œufs de dragon et un classement remis à zéro.</p>',
      author: { nickname: 'Ayla' } },
    { id: 12, title: 'Tournoi PvP du week-end', createdAt: ago(now, 86400 * 3), content: 'Inscriptions ouvertes jusqu’à vendredi.', author: {}, imageUrl: '/uploads/missing.png' },
  ] };
  const streams = { streams: [
    { slug: 'AylaLive', username: 'Ayla', title: 'Raid du soir en direct', viewerCount: 1234, avatarUrl: null },
    { slug: 'brann_tv', username: 'Brann', title: '', viewerCount: '56', url: 'javascript:alert(1)' },
  ] };
  return { discord, news, streams };
}

export const NOTICES = { notices: [
  { id: 1, system: 'map', target: 'subarea:41', title: 'Forêt d’Ombreval fermée', description: 'Travaux sur les zones de la forêt.',
    disabledAt: '2026-08-21T08:00:09Z', expiresAt: '2026-08-21T19:30:00Z' },
  { id: 2, system: 'map', target: 'subarea:42', title: 'Forêt d’Ombreval fermée', description: 'Travaux sur les zones de la forêt.',
    disabledAt: '2026-08-21T08:00:02Z', expiresAt: '2026-08-21T19:30:00Z' },
  { id: 3, system: 'map', target: 'subarea:43', title: 'Forêt d’Ombreval fermée', description: 'Travaux sur les zones de la forêt.',
    disabledAt: '2026-08-21T08:00:05Z', expiresAt: '2026-08-21T19:30:00Z' },
  { id: 4, system: 'shop', target: 'shop', title: 'Boutique', description: 'Paiements <b>suspendus</b> quelques minutes.', disabledAt: null, expiresAt: null },
  { id: 5, system: 'pvp', target: 'arena', title: '   ', description: ' ', disabledAt: null },
] };

export function websiteRoutes(now = Date.now()) {
  const { discord, news, streams } = feedReplies(now);
  return {
    '/api/server-status': { online: true, players: 1234 },
    '/api/launcher/status': { banner: { kind: 'maintenance', message: 'Redémarrage des serveurs à 21h' } },
    '/api/launcher/notices': NOTICES,
    '/api/news?limit=3': news,
    '/api/launcher/discord': discord,
    '/api/launcher/streams': streams,
    '/api/launcher/vote-status': { canVote: false },
  };
}

// The outside images of the fixtures, drawn here.
export function feedMedia() {
  const png = (w, h, f) => ({ contentType: 'image/png', body: drawPng(w, h, f) });
  return {
    [`${MEDIA}/avatars/ayla.png`]: png(40, 40, (x, y) => [200 - 80 * y, 90 + 60 * x, 160]),
    [`${MEDIA}/avatars/staff.png`]: png(40, 40, (x, y) => [240, 190 - 60 * y, 20 + 40 * x]),
    [`${MEDIA}/att/SPOILER_carte.png`]: png(280, 160, (x, y) => [40 + 120 * x, 90 + 100 * y, 60]),
    [`${WEB_BASE}/uploads/saison3.png`]: png(480, 195, (x, y) => [60 + 160 * x * (1 - y), 30 + 60 * x, 90 + 120 * y]),
  };
}
