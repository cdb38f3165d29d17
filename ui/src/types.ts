// The records as the core sends them (reply form) and as the page sends them back.

export interface Position {
  x: number;
  y: number;
}

export interface InputBinding {
  name: string;
  type: "take_value" | "json_literal" | string;
  literalValue?: string;
}

export interface FlowNode {
  id: string;
  position: Position;
  type: string;
  data: unknown;
}

export interface FlowEdge {
  id: string;
  source: string;
  source_handle: string;
  target: string;
  target_handle: string;
}

export interface Flow {
  name: string;
  nodes: FlowNode[];
  edges: FlowEdge[];
}

export interface Tool {
  name: string;
  description: string | null;
  inputSchema: unknown;
}

export interface Server {
  name: string;
  command: string;
  args: string[];
  env: Record<string, string>;
  tools: Tool[] | null;
}

export interface EdgeValue {
  edge_id: string;
  value: unknown;
  timestamp: string;
  sequence: number;
  source_node: string;
  source_handle: string;
  target_node: string;
  target_handle: string;
}

export interface Run {
  id: string;
  flow_id: string;
  created_at: string;
  edge_values: EdgeValue[];
  // Only for a run whose execution failed: the failure's text.
  error?: string;
}

export interface FlowStore {
  app_version: string;
  flows: Record<string, Flow>;
  servers: Record<string, Server>;
  runs: Record<string, Run>;
}
