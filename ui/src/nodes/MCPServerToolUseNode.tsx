// A call of one tool of one tool server. Its inputs follow the tool's input
// schema: one per property, rebuilt whenever the server, the tool or the server
// list changes. A server or tool that the list does not hold (deleted, or its
// tools never listed) leaves the inputs and their edges as they are, and the
// node says which one is missing.
import { useReactFlow, useUpdateNodeInternals } from "@xyflow/react";
import type { Node, NodeProps } from "@xyflow/react";
import { useEffect, useRef, useState } from "react";
import { nodeWithData } from "../flow/canvas";
import type { CanvasEdge, CanvasNode, ToolNodeData } from "../flow/canvas";
import {
  afterRebuild,
  inputHandleId,
  lookUpTool,
  propertyDescription,
  rebuildToolInputs,
  remapInputEdges,
} from "../flow/inputs";
import { ipc_invoke } from "../ipc";
import type { InputBinding, Server } from "../types";
import { LiteralEditor, TypeSelect } from "./InputControls";
import { HandleRow, NodeFrame, NodeHandle, Section } from "./NodeFrame";

const text = (value: unknown) => (typeof value === "string" ? value : "");
const SELECT = "w-full border border-gray-300 rounded-md p-1";
const has = (servers: Record<string, Server>, id: string) => Object.prototype.hasOwnProperty.call(servers, id);

export default function MCPServerToolUseNode({ id, data }: NodeProps<Node<ToolNodeData>>) {
  const { setNodes, setEdges } = useReactFlow<CanvasNode, CanvasEdge>();
  const updateNodeInternals = useUpdateNodeInternals();
  const [servers, setServers] = useState<Record<string, Server>>({});
  const [serversLoaded, setServersLoaded] = useState(false);
  // Until the list has arrived, or failed to.
  const [awaitingServers, setAwaitingServers] = useState(true);
  const [selectedServerId, setSelectedServerId] = useState(() => text(data?.serverId));
  const [selectedToolName, setSelectedToolName] = useState(() => text(data?.toolName));
  const [inputs, setInputs] = useState<InputBinding[]>(() => (Array.isArray(data?.inputs) ? data.inputs : []));
  const [hoveredNames, setHoveredNames] = useState<ReadonlySet<string>>(new Set());
  // The inputs as last set, for the rebuild, which must not run on their changes.
  const inputsRef = useRef(inputs);
  inputsRef.current = inputs;

  console.log("MCPServerToolUseNode render:", { id, data, selectedServerId, selectedToolName, inputs });

  useEffect(() => {
    let open = true;
    ipc_invoke("get_flow_store")
      .then((store) => {
        if (!open) return;
        const loaded = store.servers ?? {};
        console.log("Loaded servers:", loaded);
        setServers(loaded);
        setServersLoaded(true);
        setAwaitingServers(false);
      })
      .catch((error) => {
        if (!open) return;
        console.error("Failed to load servers:", error);
        setAwaitingServers(false);
      });
    return () => {
      open = false;
    };
  }, []);

  useEffect(() => {
    if (!serversLoaded || !selectedServerId || !selectedToolName) return;
    const before = inputsRef.current;
    const next = rebuildToolInputs(servers, selectedServerId, selectedToolName, before);
    if (next === null) return;
    console.log("Setting new inputs:", next);
    // Set at once, so that running this again before the next render (as React
    // does in development) sees the rebuilt inputs and moves no edge twice.
    inputsRef.current = next;
    setInputs(next);
    const moveTo = afterRebuild(before, next);
    if (before.some((_, i) => moveTo(i) !== i)) setEdges((edges) => remapInputEdges(edges, id, moveTo));
  }, [id, servers, serversLoaded, selectedServerId, selectedToolName, setEdges]);

  useEffect(() => {
    console.log("Updating node data:", { selectedServerId, selectedToolName, inputs });
    setNodes((nodes) =>
      nodes.map((node) =>
        node.id === id
          ? nodeWithData(node, { serverId: selectedServerId, toolName: selectedToolName, inputs })
          : node,
      ),
    );
  }, [id, selectedServerId, selectedToolName, inputs, setNodes]);

  const handleIds = inputs.map((input, i) => (input.type === "take_value" ? inputHandleId(i) : "")).join(",");
  useEffect(() => updateNodeInternals(id), [id, handleIds, updateNodeInternals]);

  const updateInput = (index: number, updates: Partial<InputBinding>) => {
    console.log("Updating input:", { index, updates, currentInputs: inputs });
    setInputs((current) => current.map((input, i) => (i === index ? { ...input, ...updates } : input)));
  };
  const setHovered = (name: string, hovered: boolean) =>
    setHoveredNames((current) => {
      const next = new Set(current);
      if (hovered) next.add(name);
      else next.delete(name);
      return next;
    });

  const server = has(servers, selectedServerId) ? servers[selectedServerId] : undefined;
  const tools = server?.tools;
  const lookup = serversLoaded && selectedServerId ? lookUpTool(servers, selectedServerId, selectedToolName) : null;
  const missing =
    lookup?.found === "noServer"
      ? "The server of this node is missing"
      : lookup?.found === "noTool" && selectedToolName
        ? `The tool "${selectedToolName}" is not listed by this server`
        : null;

  return (
    <NodeFrame title="MCP Server Tool Use">
      <Section>
        {!awaitingServers ? (
          <>
            <select
              className={SELECT}
              aria-label="Server"
              value={server ? selectedServerId : ""}
              onChange={(event) => {
                setSelectedServerId(event.target.value);
                setSelectedToolName("");
              }}
            >
              <option value="">Select a server</option>
              {Object.entries(servers).map(([serverId, s]) => (
                <option key={serverId} value={serverId}>
                  {s.name}
                </option>
              ))}
            </select>
            {server && Array.isArray(tools) && (
              <select
                className={SELECT}
                aria-label="Tool"
                value={tools.some((t) => t.name === selectedToolName) ? selectedToolName : ""}
                onChange={(event) => setSelectedToolName(event.target.value)}
              >
                <option value="">Select a tool</option>
                {tools.map((tool) => (
                  <option key={tool.name} value={tool.name}>
                    {tool.name}
                  </option>
                ))}
              </select>
            )}
          </>
        ) : (
          <StoredChoice serverId={selectedServerId} toolName={selectedToolName} />
        )}
        {missing && (
          // As wide as the node, never wider: it appears once the servers have
          // loaded, and a node that grew then would leave the fitted view.
          <p className="w-0 min-w-full text-left text-sm text-red-600" data-testid="tool-node-missing">
            {missing}
          </p>
        )}
      </Section>
      <Section>
        <HandleRow label="Send" kind="target" handleId="input" />
        {inputs.map((input, index) => (
          <div key={`${index}:${input.name}`} className="flex items-center w-full relative gap-1" data-testid="input-row">
            {input.type === "take_value" && <NodeHandle kind="target" id={inputHandleId(index)} />}
            <span className="flex-1 text-left text-sm">{input.name}</span>
            <span className="relative">
              <span
                className="text-gray-400 hover:text-gray-600 cursor-help"
                onMouseEnter={() => setHovered(input.name, true)}
                onMouseLeave={() => setHovered(input.name, false)}
              >
                ?
              </span>
              {hoveredNames.has(input.name) && (
                <span
                  role="tooltip"
                  className="absolute left-full top-1/2 -translate-y-1/2 ml-1 z-10 w-48 bg-gray-800 text-white text-xs rounded px-2 py-1"
                >
                  {propertyDescription(servers, selectedServerId, selectedToolName, input.name)}
                </span>
              )}
            </span>
            <TypeSelect value={input.type} onChange={(type) => updateInput(index, { type })} />
            {input.type === "json_literal" && (
              <LiteralEditor input={input} onChange={(literalValue) => updateInput(index, { literalValue })} />
            )}
          </div>
        ))}
      </Section>
      <Section>
        <HandleRow label="Response" kind="source" handleId="output" />
      </Section>
    </NodeFrame>
  );
}

// The selects as the node's data has them, until the server list has arrived:
// an empty choice meanwhile would look like a configuration that was lost. The
// server's name comes with the list.
function StoredChoice({ serverId, toolName }: { serverId: string; toolName: string }) {
  return (
    <>
      <select className={SELECT} aria-label="Server" value={serverId} disabled>
        <option value={serverId}>{serverId ? "Loading..." : "Select a server"}</option>
      </select>
      {serverId && toolName && (
        <select className={SELECT} aria-label="Tool" value={toolName} disabled>
          <option value={toolName}>{toolName}</option>
        </select>
      )}
    </>
  );
}
