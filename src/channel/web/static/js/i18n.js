// Interface texts in Chinese and English. The server writes the language code into the shell
// ("zh", "zh-Hant" or "en"); Traditional Chinese uses the Chinese texts.

const TEXTS = {
  'app.name': ['控制台', 'Console'],
  'login.title': ['登录', 'Sign in'],
  'login.hint': ['此控制台已设置密码保护。', 'This console is protected by a password.'],
  'login.password': ['密码', 'Password'],
  'login.submit': ['登录', 'Sign in'],
  'login.wrong': ['密码错误', 'Wrong password'],
  'login.locked': ['尝试次数过多，请在 {n} 秒后重试。', 'Too many attempts. Try again in {n} seconds.'],
  'sidebar.new': ['新对话', 'New conversation'],
  'sidebar.logout': ['退出登录', 'Sign out'],
  'sidebar.open': ['打开对话列表', 'Open conversations'],
  'sidebar.close': ['关闭', 'Close'],
  'sidebar.pinned': ['已置顶', 'Pinned'],
  'sidebar.today': ['今天', 'Today'],
  'sidebar.yesterday': ['昨天', 'Yesterday'],
  'sidebar.week': ['最近 7 天', 'Previous 7 days'],
  'sidebar.older': ['更早', 'Older'],
  'sidebar.empty': ['还没有对话', 'No conversations yet'],
  'sidebar.search': ['搜索对话标题', 'Search titles'],
  'sidebar.noMatch': ['没有标题匹配的对话', 'No conversation title matches'],
  'sidebar.untitled': ['新对话', 'New conversation'],
  'sidebar.pin': ['置顶', 'Pin'],
  'sidebar.unpin': ['取消置顶', 'Unpin'],
  'sidebar.rename': ['重命名', 'Rename'],
  'sidebar.delete': ['删除', 'Delete'],
  'sidebar.confirmDelete': ['删除这个对话？此操作无法撤销。', 'Delete this conversation? This cannot be undone.'],
  'chat.placeholder': ['输入消息，Enter 发送，Shift+Enter 换行', 'Message… (Enter to send, Shift+Enter for a new line)'],
  'chat.placeholderRunning': ['任务运行中：输入内容将以 /steer 引导当前任务', 'Task running: what you send now steers it (sent as /steer)'],
  'chat.placeholderShort': ['输入消息…', 'Message…'],
  'chat.placeholderRunningShort': ['引导当前任务…', 'Steer the running task…'],
  'chat.send': ['发送', 'Send'],
  'chat.steer': ['引导', 'Steer'],
  'chat.stop': ['停止', 'Stop'],
  'chat.attach': ['添加附件', 'Attach files'],
  'chat.dictate': ['语音输入', 'Dictate'],
  'chat.recording': ['录音中…再次点击结束', 'Recording… click again to stop'],
  'chat.transcribing': ['正在识别…', 'Transcribing…'],
  'chat.uploading': ['正在上传…', 'Uploading…'],
  'chat.drop': ['松开以添加附件', 'Drop files to attach'],
  'chat.earlier': ['加载更早的消息', 'Load earlier messages'],
  'chat.emptyTitle': ['有什么可以帮你？', 'How can I help?'],
  'chat.emptyHint': ['输入问题，或把文件拖到这里作为附件。', 'Ask a question, or drop files here to attach them.'],
  'chat.thinking': ['思考过程', 'Thinking'],
  'chat.thinkingLive': ['正在思考…', 'Thinking…'],
  'chat.arguments': ['参数', 'Arguments'],
  'chat.progress': ['输出', 'Output'],
  'chat.result': ['结果', 'Result'],
  'chat.running': ['运行中', 'running'],
  'chat.success': ['完成', 'done'],
  'chat.error': ['失败', 'failed'],
  'chat.denied': ['权限被拒绝', 'permission denied'],
  'chat.interrupted': ['回复被中断', 'The reply was interrupted'],
  'chat.cancelled': ['已中止', 'Cancelled'],
  'chat.copy': ['复制', 'Copy'],
  'chat.copied': ['已复制', 'Copied'],
  'chat.readAloud': ['朗读', 'Read aloud'],
  'chat.open': ['打开', 'Open'],
  'chat.download': ['下载', 'Download'],
  'chat.preview': ['预览', 'Preview'],
  'chat.hidePreview': ['收起预览', 'Hide preview'],
  'chat.previewFailed': ['无法加载预览', 'The preview could not be loaded'],
  'chat.truncated': ['（已截断）', '(truncated)'],
  'chat.loadImage': ['加载来自 {host} 的图片', 'Load the image from {host}'],
  'chat.steered': ['引导', 'Steer'],
  'chat.subagent': ['子任务', 'Sub-task'],
  'chat.sendFailed': ['发送失败：{e}', 'Sending failed: {e}'],
  'chat.uploadFailed': ['上传失败：{e}', 'Upload failed: {e}'],
  'chat.streamLost': ['连接中断，已重新加载对话。', 'The connection dropped; the conversation was reloaded.'],
  'error.generic': ['出错了：{e}', 'Something went wrong: {e}'],
};

function resolveLang() {
  const raw = document.documentElement.dataset.lang || '';
  if (raw && !raw.includes('{')) return raw;
  return (navigator.language || 'en').toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

export const LANG = resolveLang();
// The language code the server's inline replies use.
export const WIRE_LANG = LANG.startsWith('zh') ? 'zh' : 'en';
const INDEX = WIRE_LANG === 'zh' ? 0 : 1;

export function t(key, vars) {
  const pair = TEXTS[key];
  let text = pair ? pair[INDEX] : key;
  if (vars) for (const [k, v] of Object.entries(vars)) text = text.replaceAll(`{${k}}`, String(v));
  return text;
}

// Fills the static markup's texts: data-i18n (text), data-i18n-placeholder, data-i18n-title.
export function applyTexts(root = document) {
  document.documentElement.lang = LANG;
  document.title = t('app.name');
  for (const el of root.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  for (const el of root.querySelectorAll('[data-i18n-placeholder]')) {
    el.placeholder = t(el.dataset.i18nPlaceholder);
  }
  for (const el of root.querySelectorAll('[data-i18n-title]')) {
    el.title = t(el.dataset.i18nTitle);
    el.setAttribute('aria-label', el.title);
  }
}
