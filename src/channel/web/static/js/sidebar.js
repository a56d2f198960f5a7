// The conversation list: grouped by pin and recency, with rename, pin and delete per item. It is
// loaded a page at a time as the list is scrolled, and narrowed by a title search.

import { api } from './api.js';
import { t } from './i18n.js';
import { h } from './render.js';
import { icon } from './icons.js';

const DAY = 86400;
const LIST_PAGE_SIZE = 50;
const SEARCH_DELAY_MS = 250;

function groupOf(session, now) {
  if (session.pinned) return 'sidebar.pinned';
  const ts = Number(session.last_active) || 0;
  const startOfToday = new Date(now * 1000).setHours(0, 0, 0, 0) / 1000;
  if (ts >= startOfToday) return 'sidebar.today';
  if (ts >= startOfToday - DAY) return 'sidebar.yesterday';
  if (ts >= startOfToday - 7 * DAY) return 'sidebar.week';
  return 'sidebar.older';
}

const GROUP_ORDER = ['sidebar.pinned', 'sidebar.today', 'sidebar.yesterday', 'sidebar.week',
                     'sidebar.older'];

// The first line of a question, as the title of a conversation not stored yet.
function provisionalTitle(text) {
  const line = String(text || '').trim().split('\n')[0].trim();
  return line.length > 60 ? `${line.slice(0, 60)}…` : line;
}

export class Sidebar {
  // hooks: select(sessionId), deleted(sessionId), error(message)
  // `search`: the title search box, or null.
  constructor(root, hooks, search = null) {
    this.root = root;
    this.hooks = hooks;
    this.sessions = [];
    this.current = null;
    this.loading = null;
    this.pages = 1;          // pages loaded so far
    this.hasMore = false;
    this.query = '';
    this.pending = new Map();  // conversations sent from this page and not listed yet
    this.sentinel = h('div', { class: 'conv-more', 'data-testid': 'conversation-more' });
    if ('IntersectionObserver' in window) {
      this.observer = new IntersectionObserver((entries) => {
        if (entries.some((e) => e.isIntersecting)) this.loadMore();
      }, { root: this.root, rootMargin: '200px 0px' });
      this.observer.observe(this.sentinel);
    }
    this.root.addEventListener('scroll', () => {
      const r = this.root;
      if (r.scrollHeight - r.scrollTop - r.clientHeight < 200) this.loadMore();
    });
    if (search) {
      let timer = null;
      search.addEventListener('input', () => {
        clearTimeout(timer);
        timer = setTimeout(() => this.search(search.value), SEARCH_DELAY_MS);
      });
      search.addEventListener('keydown', (e) => {
        if (e.key === 'Escape' && search.value) {
          search.value = '';
          clearTimeout(timer);
          this.search('');
        }
      });
    }
  }

  // Narrows the list to the conversations whose title contains `text`.
  search(text) {
    const query = String(text || '').trim();
    if (query === this.query) return this.loading || Promise.resolve();
    this.query = query;
    this.pages = 1;
    this.root.scrollTop = 0;
    return this.refresh();
  }

  // Shows a conversation just sent from this page at the top of the list until the server
  // lists it (it is stored while its first reply runs).
  addPending(id, text) {
    if (this.has(id)) return;
    this.pending.set(id, { session_id: id, title: provisionalTitle(text), pinned: false,
                           last_active: Date.now() / 1000, pending: true });
    this.render();
  }

  setCurrent(id) {
    this.current = id;
    for (const item of this.root.querySelectorAll('.conv-item')) {
      item.classList.toggle('active', item.dataset.sessionId === id);
    }
  }

  title(id) {
    const s = this.shown().find((x) => x.session_id === id);
    return s ? s.title || t('sidebar.untitled') : '';
  }

  has(id) {
    return this.shown().some((x) => x.session_id === id);
  }

  // Runs `load` (an async function) as the list's one load at a time. A refresh asked for
  // meanwhile runs after it, once however often it was asked.
  exclusive(load) {
    this.loading = (async () => {
      try {
        await load();
      } catch (e) {
        if (e.name !== 'AuthRequired') this.hooks.error(e.message);
      } finally {
        this.loading = null;
      }
      if (this.again) {
        this.again = false;
        await this.refresh();
      }
    })();
    return this.loading;
  }

  // The loaded pages again (after a change), or the first page of a new search.
  refresh() {
    if (this.loading) {
      this.again = true;
      return this.loading;
    }
    return this.exclusive(async () => {
      const query = this.query;
      const rows = [];
      let more = false;
      for (let page = 1; page <= this.pages; page += 1) {
        const data = await api.sessions(page, LIST_PAGE_SIZE, query);
        rows.push(...(Array.isArray(data.sessions) ? data.sessions : []));
        more = !!data.has_more;
        if (!more) break;
      }
      if (query !== this.query) return;
      this.sessions = [];
      this.append(rows);
      this.hasMore = more;
      this.render();
    });
  }

  // The next page, when the end of the list comes into view.
  loadMore() {
    if (!this.hasMore || this.loading) return this.loading;
    return this.exclusive(async () => {
      const query = this.query;
      const data = await api.sessions(this.pages + 1, LIST_PAGE_SIZE, query);
      if (query !== this.query) return;
      this.pages += 1;
      this.append(Array.isArray(data.sessions) ? data.sessions : []);
      this.hasMore = !!data.has_more;
      this.render();
    });
  }

  // Adds rows once each: a conversation that moved up between two pages is not listed twice.
  append(rows) {
    const known = new Set(this.sessions.map((s) => s.session_id));
    for (const row of rows) {
      if (known.has(row.session_id)) continue;
      known.add(row.session_id);
      this.sessions.push(row);
      this.pending.delete(row.session_id);
    }
  }

  // The rows shown: conversations not stored yet first (unless a search hides them).
  shown() {
    const listed = new Set(this.sessions.map((s) => s.session_id));
    const pending = this.query ? [] :
        [...this.pending.values()].filter((p) => !listed.has(p.session_id)).reverse();
    return [...pending, ...this.sessions];
  }

  render() {
    const now = Date.now() / 1000;
    const rows = this.shown();
    const groups = new Map();
    for (const s of rows) {
      const g = groupOf(s, now);
      if (!groups.has(g)) groups.set(g, []);
      groups.get(g).push(s);
    }
    const frag = document.createDocumentFragment();
    if (!rows.length) {
      frag.appendChild(h('div', { class: 'conv-empty',
                                  text: t(this.query ? 'sidebar.noMatch' : 'sidebar.empty') }));
    }
    for (const key of GROUP_ORDER) {
      const list = groups.get(key);
      if (!list) continue;
      frag.appendChild(h('div', { class: 'conv-group', text: t(key) }));
      for (const s of list) frag.appendChild(this.item(s));
    }
    this.sentinel.hidden = !this.hasMore;
    frag.appendChild(this.sentinel);
    this.root.replaceChildren(frag);
    // A short list that leaves the end in view asks for the next page at once.
    if (this.hasMore && this.root.scrollHeight <= this.root.clientHeight + 200) {
      setTimeout(() => this.loadMore(), 0);
    }
  }

  item(s) {
    const title = h('span', { class: 'conv-title', text: s.title || t('sidebar.untitled'),
                              title: s.title || '' });
    const action = (name, label, fn) => h('button', {
      type: 'button', class: 'icon-btn tiny', title: label, 'aria-label': label,
      onclick: (e) => { e.stopPropagation(); fn(); },
    }, icon(name, 14));
    const item = h('div', {
      class: `conv-item${s.session_id === this.current ? ' active' : ''}`,
      'data-testid': 'conversation-item', role: 'button', tabindex: '0',
      dataset: s.pending ? { sessionId: s.session_id, pending: '1' } : { sessionId: s.session_id },
    },
    s.pinned ? h('span', { class: 'conv-pin' }, icon('pin', 12)) : null,
    title,
    s.pending ? null : h('span', { class: 'conv-actions' },
      action(s.pinned ? 'unpin' : 'pin', s.pinned ? t('sidebar.unpin') : t('sidebar.pin'),
             () => this.pin(s)),
      action('edit', t('sidebar.rename'), () => this.rename(s, item, title)),
      action('trash', t('sidebar.delete'), () => this.remove(s))));
    item.addEventListener('click', () => this.hooks.select(s.session_id));
    item.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && e.target === item) this.hooks.select(s.session_id);
    });
    return item;
  }

  async pin(s) {
    try {
      await api.pinSession(s.session_id, !s.pinned);
    } catch (e) {
      this.hooks.error(e.message);
    }
    this.refresh();
  }

  rename(s, item, titleEl) {
    const input = h('input', { class: 'conv-rename', type: 'text', maxlength: '200' });
    input.value = s.title || '';
    titleEl.replaceWith(input);
    input.focus();
    input.select();
    let done = false;
    const finish = async (save) => {
      if (done) return;
      done = true;
      const value = input.value.trim();
      if (save && value && value !== s.title) {
        try {
          await api.renameSession(s.session_id, value);
        } catch (e) {
          this.hooks.error(e.message);
        }
        await this.refresh();
        this.hooks.renamed && this.hooks.renamed(s.session_id);
      } else {
        input.replaceWith(titleEl);
      }
    };
    input.addEventListener('click', (e) => e.stopPropagation());
    input.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Enter') finish(true);
      else if (e.key === 'Escape') finish(false);
    });
    input.addEventListener('blur', () => finish(true));
  }

  async remove(s) {
    if (!window.confirm(t('sidebar.confirmDelete'))) return;
    try {
      await api.deleteSession(s.session_id);
      this.sessions = this.sessions.filter((x) => x.session_id !== s.session_id);
      this.pending.delete(s.session_id);
      this.render();
      this.hooks.deleted(s.session_id);
    } catch (e) {
      this.hooks.error(e.message);
    }
  }
}
