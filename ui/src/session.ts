// What the page shows, kept in the page's session storage while it changes, so
// that the page the shell reloads after its web process ended can show it again:
// the open item, and the open flow's canvas while it holds unsaved changes. Any
// other load of the page starts afresh and forgets it.
import type { CanvasEdge, CanvasNode } from "./flow/canvas";

export type OpenItemKind = "flow" | "server" | "run";

export interface OpenItem {
  kind: OpenItemKind;
  id: string;
}

export interface FlowDraft {
  flowId: string;
  name: string;
  nodes: CanvasNode[];
  edges: CanvasEdge[];
}

const OPEN_ITEM_KEY = "fenmarlo.openItem";
const FLOW_DRAFT_KEY = "fenmarlo.flowDraft";

// Storage that is full or refused loses only this safety net; the page goes on.
function write(key: string, value: unknown) {
  try {
    if (value === null) sessionStorage.removeItem(key);
    else sessionStorage.setItem(key, JSON.stringify(value));
  } catch (error) {
    console.error("Failed to keep the page's state:", error);
  }
}

function read(key: string): unknown {
  try {
    const text = sessionStorage.getItem(key);
    return text === null ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

export function rememberOpenItem(item: OpenItem | null) {
  write(OPEN_ITEM_KEY, item);
}

export function rememberFlowDraft(draft: FlowDraft | null) {
  write(FLOW_DRAFT_KEY, draft);
}

// The draft recalled after a reload, until the canvas of its flow takes it.
let recalledDraft: FlowDraft | null = null;

function isOpenItem(value: unknown): value is OpenItem {
  const item = value as OpenItem | null;
  return (
    typeof item === "object" &&
    item !== null &&
    (item.kind === "flow" || item.kind === "server" || item.kind === "run") &&
    typeof item.id === "string" &&
    item.id !== ""
  );
}

function isFlowDraft(value: unknown): value is FlowDraft {
  const draft = value as FlowDraft | null;
  return (
    typeof draft === "object" &&
    draft !== null &&
    typeof draft.flowId === "string" &&
    typeof draft.name === "string" &&
    Array.isArray(draft.nodes) &&
    Array.isArray(draft.edges)
  );
}

// For the page the shell reloaded: the item that was open, and keeps the open
// flow's draft for `takeFlowDraft`.
export function recallSession(): OpenItem | null {
  const item = read(OPEN_ITEM_KEY);
  const draft = read(FLOW_DRAFT_KEY);
  recalledDraft = isFlowDraft(draft) ? draft : null;
  return isOpenItem(item) ? item : null;
}

// For any other load of the page.
export function forgetSession() {
  write(OPEN_ITEM_KEY, null);
  write(FLOW_DRAFT_KEY, null);
}

// The recalled unsaved canvas of `flowId`, once.
export function takeFlowDraft(flowId: string): FlowDraft | null {
  if (recalledDraft === null || recalledDraft.flowId !== flowId) return null;
  const draft = recalledDraft;
  recalledDraft = null;
  return draft;
}
