// A small Markdown renderer for the assistant's replies that builds DOM nodes, never markup:
// paragraphs with their line breaks, **bold**, *italic*, `inline code`, fenced code blocks,
// bullet and numbered lists, and links. A link becomes an element only for http(s) URLs (it
// opens in a new tab, without the page's referrer or opener); any other link is its text.
// Everything else, HTML included, stays text.
import { el } from "./ui.js";

const FENCE = /^\s{0,3}(```|~~~)\s*([\w+-]*)\s*$/;
const BULLET = /^\s{0,3}[-*+]\s+(.*)$/;
const NUMBER = /^\s{0,3}(\d{1,9})[.)]\s+(.*)$/;
const HEADING = /^\s{0,3}#{1,6}\s+(.*?)\s*#*\s*$/;

/** The nodes of `text` rendered; an array of block elements. */
export function renderMarkdown(text) {
  const lines = String(text).replace(/\r\n?/g, "\n").split("\n");
  const blocks = [];
  let para = [];
  let list = null; // { node, ordered, items: last li }
  const flushPara = () => {
    if (para.length) blocks.push(el("p", {}, lineNodes(para)));
    para = [];
  };
  const endList = () => {
    list = null;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const fence = FENCE.exec(line);
    if (fence) {
      flushPara();
      endList();
      const body = [];
      for (i++; i < lines.length && !new RegExp(`^\\s{0,3}${fence[1]}\\s*$`).test(lines[i]); i++) body.push(lines[i]);
      const code = el("code", {}, body.join("\n"));
      if (fence[2]) code.dataset.lang = fence[2];
      blocks.push(el("pre", { class: "md-code", tabindex: "0" }, code));
      continue;
    }
    if (!line.trim()) {
      flushPara();
      endList();
      continue;
    }
    const bullet = BULLET.exec(line);
    const number = bullet ? null : NUMBER.exec(line);
    if (bullet || number) {
      flushPara();
      const ordered = Boolean(number);
      if (!list || list.ordered !== ordered) {
        const attrs = ordered && number[1] !== "1" ? { start: String(Number(number[1])) } : {};
        list = { ordered, node: el(ordered ? "ol" : "ul", attrs), lines: null };
        blocks.push(list.node);
      }
      list.lines = [bullet ? bullet[1] : number[2]];
      list.item = el("li", {}, inline(list.lines[0]));
      list.node.append(list.item);
      continue;
    }
    if (list && /^\s+\S/.test(line)) {
      // An indented line goes on with the item above.
      list.item.append(el("br"), ...inline(line.trim()));
      continue;
    }
    endList();
    const heading = HEADING.exec(line);
    if (heading) {
      flushPara();
      blocks.push(el("p", { class: "md-heading" }, el("strong", {}, inline(heading[1]))));
      continue;
    }
    para.push(line);
  }
  flushPara();
  return blocks;
}

function lineNodes(lines) {
  const out = [];
  lines.forEach((line, index) => {
    if (index) out.push(el("br"));
    out.push(...inline(line));
  });
  return out;
}

// Inline spans, the earliest first: code (whose content stays as it is), links, bold, italic.
const INLINE = [
  { re: /`([^`\n]+)`/, make: (m) => el("code", {}, m[1]) },
  { re: /\[([^\]\n]+)\]\(\s*<?([^()\s<>]*(?:\([^()\s]*\)[^()\s<>]*)*)>?(?:\s+"[^"]*")?\s*\)/, make: (m) => link(m[1], m[2]) },
  { re: /\*\*(?=\S)([\s\S]*?\S)\*\*|__(?=\S)([\s\S]*?\S)__/, make: (m) => el("strong", {}, inline(m[1] ?? m[2])) },
  { re: /\*(?=[^\s*])([^*]*?[^\s*])\*|(?<![\w])_(?=[^\s_])([^_]*?[^\s_])_(?![\w])/, make: (m) => el("em", {}, inline(m[1] ?? m[2])) },
];

function inline(text) {
  const out = [];
  let rest = text;
  while (rest) {
    let best = null;
    for (const rule of INLINE) {
      const m = rule.re.exec(rest);
      if (m && (!best || m.index < best.m.index)) best = { m, rule };
    }
    if (!best) {
      out.push(rest);
      break;
    }
    if (best.m.index) out.push(rest.slice(0, best.m.index));
    out.push(best.rule.make(best.m));
    rest = rest.slice(best.m.index + best.m[0].length);
  }
  return out;
}

function link(label, target) {
  let url = null;
  try {
    url = new URL(target);
  } catch {
    url = null;
  }
  const text = inline(label);
  if (!url || (url.protocol !== "http:" && url.protocol !== "https:")) return el("span", { class: "md-link-text" }, text);
  return el("a", { href: url.href, target: "_blank", rel: "noopener noreferrer", class: "md-link" }, text, el("span", { class: "visually-hidden" }, " (opens in a new tab)"));
}
