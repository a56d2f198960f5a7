// The conversation list: grouped by pin and recency, with rename, pin and delete per item.

import { api } from './api.js';
import { t } from './i18n.js';
import { h } from './render.js';
import { icon } from './icons.js';

const DAY = 86400;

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

export class Sidebar {
  // hooks: select(sessionId), deleted(sessionId), error(message)
  constructor(root, hooks) {
    this.root = root;
    this.hooks = hooks;
    this.sessions = [];
    this.current = null;
    this.loading = null;
  }

  setCurrent(id) {
    this.current = id;
    for (const item of this.root.querySelectorAll('.conv-item')) {
      item.classList.toggle('active', item.dataset.sessionId === id);
    }
  }

  title(id) {
    const s = this.sessions.find((x) => x.session_id === id);
    return s ? s.title || t('sidebar.untitled') : '';
  }

  has(id) {
    return this.sessions.some((x) => x.session_id === id);
  }

  async refresh() {
    // Overlapping refreshes collapse into one that starts after the running one.
    if (this.loading) {
      this.again = true;
      return this.loading;
    }
    this.loading = (async () => {
      try {
        const data = await api.sessions(1, 200);
        this.sessions = Array.isArray(data.sessions) ? data.sessions : [];
        this.render();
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

  render() {
    const now = Date.now() / 1000;
    const groups = new Map();
    for (const s of this.sessions) {
      const g = groupOf(s, now);
      if (!groups.has(g)) groups.set(g, []);
      groups.get(g).push(s);
    }
    const frag = document.createDocumentFragment();
    if (!this.sessions.length) {
      frag.appendChild(h('div', { class: 'conv-empty', text: t('sidebar.empty') }));
    }
    for (const key of GROUP_ORDER) {
      const list = groups.get(key);
      if (!list) continue;
      frag.appendChild(h('div', { class: 'conv-group', text: t(key) }));
      for (const s of list) frag.appendChild(this.item(s));
    }
    this.root.replaceChildren(frag);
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
      dataset: { sessionId: s.session_id },
    },
    s.pinned ? h('span', { class: 'conv-pin' }, icon('pin', 12)) : null,
    title,
    h('span', { class: 'conv-actions' },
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
      this.render();
      this.hooks.deleted(s.session_id);
    } catch (e) {
      this.hooks.error(e.message);
    }
  }
}
