import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { ipc_invoke } from "./ipc";
import type { SidePanelRef } from "./SidePanel";
import { failureMessage, useStatus } from "./StatusContext";
import type { EdgeValue, Run } from "./types";

export interface RunDetailsProps {
  runId: string;
  sidePanelRef: SidePanelRef;
  // After "Delete Run" has deleted the run and the lists were reloaded.
  onRunDeleted: (runId: string) => void;
}

// The ends of a run's values repeat from value to value: a split's hundred
// thousand values name the same few nodes and handles. Each such text is kept
// once, in place, so that a large run holds little more than its own values.
function shareRepeatedTexts(run: Run): Run {
  const texts = new Map<string, string>();
  const shared = (text: string) => {
    const known = texts.get(text);
    if (known !== undefined) return known;
    texts.set(text, text);
    return text;
  };
  for (const value of run.edge_values) {
    value.source_node = shared(value.source_node);
    value.source_handle = shared(value.source_handle);
    value.target_node = shared(value.target_node);
    value.target_handle = shared(value.target_handle);
  }
  return run;
}

// The run on screen, with the id it was fetched for.
interface Shown {
  runId: string;
  run: Run;
}

const localTime = (text: string) => new Date(text).toLocaleString();

// The same text as toLocaleString, whose options these are (date and time, all
// numeric), from one formatter: the web view makes a formatter anew for each
// call of toLocaleString, which costs a card more than the rest of it. Made for
// each run shown, so that it follows the time zone of the moment.
function localTimeFormat(): (text: string) => string {
  const format = new Intl.DateTimeFormat(undefined, {
    year: "numeric",
    month: "numeric",
    day: "numeric",
    hour: "numeric",
    minute: "numeric",
    second: "numeric",
  });
  return (text) => {
    const date = new Date(text);
    return Number.isNaN(date.getTime()) ? "Invalid Date" : format.format(date);
  };
}

// A run may hold hundreds of thousands of values: only the cards near the view
// are built, each measured as it appears. The sizes of the others are guesses
// (a card whose value is one line) until they are seen.
const CARD_SIZE_GUESS = 166;
const HEADER_SIZE_GUESS = 100;
const CARD_GAP = 16;
const CARDS_BEYOND_VIEW = 4;

export default function RunDetails({ runId, sidePanelRef, onRunDeleted }: RunDetailsProps) {
  const { setStatus } = useStatus();
  const [shown, setShown] = useState<Shown | null>(null);

  useEffect(() => {
    let selected = true;
    ipc_invoke("get_run", { runId }).then(
      (run) => {
        if (selected) setShown({ runId, run: shareRepeatedTexts(run) });
      },
      (e) => {
        console.error("Error fetching run:", e);
        if (selected) setStatus(failureMessage("Error fetching run", e), "error");
      },
    );
    return () => {
      selected = false;
    };
    // setStatus keeps its identity, so only a new id fetches again.
  }, [runId, setStatus]);

  // A run fetched for an earlier selection is never shown as the selected one,
  // and "Delete Run" is offered only for the run on screen.
  const run = shown && shown.runId === runId ? shown.run : null;
  if (!run) return <div>Loading...</div>;

  const deleteRun = async () => {
    const id = runId;
    try {
      await ipc_invoke("delete_run", { runId: id });
    } catch (e) {
      console.error("Error deleting run:", e);
      setStatus(failureMessage("Error deleting run", e), "error");
      return;
    }
    await sidePanelRef.current?.loadFlows();
    setShown((s) => (s && s.runId === id ? null : s));
    onRunDeleted(id);
  };

  return (
    // The header stays in place while a long list of values scrolls below it.
    <div className="p-4 w-full h-full flex flex-col">
      <div className="flex justify-between items-center mb-4">
        <h1 className="text-2xl font-bold">Run Details</h1>
        <button
          type="button"
          className="px-4 py-2 bg-red-500 text-white rounded hover:bg-red-600 transition-colors"
          onClick={deleteRun}
        >
          Delete Run
        </button>
      </div>
      {/* A run shown in place of another starts at its top, its sizes unknown. */}
      <RunValues key={run.id} run={run} />
    </div>
  );
}

// The creation line, the failure and the heading "Edge Values" go first, as
// the list's first entry, so that they scroll with the cards.
function RunValues({ run }: { run: Run }) {
  const scrollRef = useRef<HTMLDivElement>(null);
  // A sorted copy; sort is stable, so equal numbers keep the recorded order.
  const values = useMemo(() => [...run.edge_values].sort((a, b) => a.sequence - b.sequence), [run]);
  const time = useMemo(localTimeFormat, []);
  const list = useVirtualizer({
    count: values.length + 1,
    getScrollElement: () => scrollRef.current,
    estimateSize: (index) => (index === 0 ? HEADER_SIZE_GUESS : CARD_SIZE_GUESS),
    gap: CARD_GAP,
    overscan: CARDS_BEYOND_VIEW,
  });

  return (
    <div ref={scrollRef} className="flex-1 min-h-0 overflow-y-auto" data-testid="run-details-scroll">
      <div className="relative w-full" style={{ height: list.getTotalSize() }}>
        {list.getVirtualItems().map((item) => (
          <div
            key={item.key}
            ref={list.measureElement}
            data-index={item.index}
            className="absolute top-0 left-0 w-full"
            style={{ transform: `translateY(${item.start}px)` }}
          >
            {item.index === 0 ? (
              <RunHeader run={run} />
            ) : (
              <EdgeValueCard value={values[item.index - 1]} localTime={time} />
            )}
          </div>
        ))}
      </div>
    </div>
  );
}

function RunHeader({ run }: { run: Run }) {
  return (
    <>
      <p className="mb-4">Created at: {localTime(run.created_at)}</p>
      {run.error !== undefined && (
        <div data-testid="run-error" className="mb-4 p-2 rounded-md border border-red-300 bg-red-50 text-red-700 whitespace-pre-wrap break-words">
          Run failed: {run.error}
        </div>
      )}
      <h2 className="text-xl font-semibold">Edge Values</h2>
    </>
  );
}

// Drawn again only for another value: the list is drawn anew as it scrolls
// and measures its entries.
const EdgeValueCard = memo(function EdgeValueCard({
  value: ev,
  localTime,
}: {
  value: EdgeValue;
  localTime: (text: string) => string;
}) {
  return (
    <div data-testid="edge-value-card" className="border border-gray-200 rounded-md p-4">
      <div className="flex justify-between items-start mb-2">
        <div>
          <h3 className="font-medium">Edge: {ev.edge_id}</h3>
          <p className="text-sm text-gray-600">
            From: {ev.source_node} ({ev.source_handle})
          </p>
          <p className="text-sm text-gray-600">
            To: {ev.target_node} ({ev.target_handle})
          </p>
        </div>
        <div className="text-sm text-gray-500">
          <p>Sequence: {ev.sequence}</p>
          <p>Time: {localTime(ev.timestamp)}</p>
        </div>
      </div>
      <div className="mt-2">
        <p className="text-sm font-medium text-gray-600">Value:</p>
        <ValueText text={JSON.stringify(ev.value, null, 2)} />
      </div>
    </div>
  );
});

const VALUE_BOX = "text-sm whitespace-pre-wrap break-all overflow-x-auto mt-1 bg-gray-50 p-2 rounded";

// Past this length a value's text would take the page long to lay out, and its
// card would be many screens tall: it gets a box of its own height that scrolls,
// and only the lines in its view are built.
const LONG_TEXT = 20_000;
// A line longer than this is built in parts of this many characters, each on a
// row of its own.
const LINE_PART = 2_000;
const LINE_SIZE_GUESS = 20;
const LINES_BEYOND_VIEW = 10;

function ValueText({ text }: { text: string }) {
  if (text.length <= LONG_TEXT) return <pre className={VALUE_BOX}>{text}</pre>;
  return <LongValueText text={text} />;
}

// Each part keeps the line feed that ends its line, so that text copied from
// the box reads as the value's text.
function lineParts(text: string): string[] {
  const parts: string[] = [];
  const lines = text.split("\n");
  lines.forEach((line, i) => {
    const end = i < lines.length - 1 ? "\n" : "";
    for (let at = 0; at === 0 || at < line.length; at += LINE_PART) {
      const last = at + LINE_PART >= line.length;
      parts.push(line.slice(at, at + LINE_PART) + (last ? end : ""));
    }
  });
  return parts;
}

function LongValueText({ text }: { text: string }) {
  const boxRef = useRef<HTMLPreElement>(null);
  const parts = useMemo(() => lineParts(text), [text]);
  const lines = useVirtualizer({
    count: parts.length,
    getScrollElement: () => boxRef.current,
    estimateSize: () => LINE_SIZE_GUESS,
    overscan: LINES_BEYOND_VIEW,
  });
  return (
    <pre ref={boxRef} className={`${VALUE_BOX} max-h-96 overflow-y-auto`} data-testid="long-value">
      <span className="block relative" style={{ height: lines.getTotalSize() }}>
        {lines.getVirtualItems().map((item) => (
          <span
            key={item.key}
            ref={lines.measureElement}
            data-index={item.index}
            className="block absolute top-0 left-0 w-full"
            style={{ transform: `translateY(${item.start}px)` }}
          >
            {parts[item.index]}
          </span>
        ))}
      </span>
    </pre>
  );
}
