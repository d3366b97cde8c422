// The database peer of the benchmarks: the tuning of vemra-tune written as
// SQL for an analytical database, over the same profiling dump and gradient
// summary. Run by vemra_bench from the directory where make bench installed
// the database's node package:
//
//   node peer_duckdb.mjs PROFILE SUMMARY MODEL THREADS RESULT
//
// RESULT receives one line: the seconds of the query (database start
// included, node and module start not), then the time array and the size
// array, each as comma-separated integers in gradient order.
//
// The query makes the estimate of the library for every gradient: per loop
// the redirect tasks in their order, column 0 the first task's start stamp,
// every later column the gap since the previous redirect task ended; per
// column the floor of the mean without the three largest loop values. It
// joins the estimates with the summary rows of the model by op name. The
// checks of the library (one model, equal counts and names in every loop)
// are left to vemra-tune: the bench compares the two results byte for byte.
// Within a loop the tasks are taken in the order of their start stamps,
// which is their order in the dumps that the bench generates.
import { writeFileSync } from 'node:fs';
import { DuckDBInstance } from '@duckdb/node-api';

const [profile, summary, model, threads, resultPath] = process.argv.slice(2);
if (resultPath === undefined) {
  process.stderr.write('usage: node peer_duckdb.mjs PROFILE SUMMARY MODEL THREADS RESULT\n');
  process.exit(2);
}

const quote = (text) => `'${text.replaceAll("'", "''")}'`;

const sql = `
WITH redirect AS (
  SELECT "loop", op_name, task_start_time AS s, task_end_time AS e
  FROM read_csv(${quote(profile)}, header = true, auto_detect = false, delim = ',',
                quote = '"', escape = '"',
                columns = {'loop': 'UBIGINT', 'model_name': 'VARCHAR', 'op_type': 'VARCHAR',
                           'op_name': 'VARCHAR', 'task_start_time': 'UBIGINT',
                           'task_end_time': 'UBIGINT'})
  WHERE op_type = 'TensorRedirect'
),
cell AS (
  SELECT "loop", op_name,
         row_number() OVER w - 1 AS pos,
         CASE WHEN row_number() OVER w = 1 THEN s ELSE s - lag(e) OVER w END AS gap
  FROM redirect
  WINDOW w AS (PARTITION BY "loop" ORDER BY s)
),
ranked AS (
  SELECT pos, "loop", op_name, gap,
         row_number() OVER (PARTITION BY pos ORDER BY gap DESC) AS from_top
  FROM cell
),
estimate AS (
  SELECT pos, arg_min(op_name, "loop") AS op_name,
         CAST(sum(gap) FILTER (WHERE from_top > 3) // (count(*) - 3) AS UBIGINT) AS t
  FROM ranked
  GROUP BY pos
),
node AS (
  SELECT trace_node_name, first("gradient_size(byte)") AS size
  FROM read_csv(${quote(summary)}, header = true, auto_detect = false, delim = ',',
                columns = {'op_index': 'VARCHAR', 'trace_node_name': 'VARCHAR',
                           'group_name': 'VARCHAR', 'data_type': 'VARCHAR',
                           'gradient_size(byte)': 'UBIGINT', 'shape': 'VARCHAR',
                           'graph_id': 'VARCHAR'})
  WHERE graph_id = ${quote(model)}
  GROUP BY trace_node_name
)
SELECT string_agg(CAST(t AS VARCHAR), ',' ORDER BY pos) AS times,
       string_agg(CAST(size AS VARCHAR), ',' ORDER BY pos) AS sizes,
       count(*) AS gradients, count(size) AS joined
FROM estimate LEFT JOIN node ON node.trace_node_name = estimate.op_name`;

const start = process.hrtime.bigint();
const instance = await DuckDBInstance.create(':memory:', { threads: String(threads) });
const connection = await instance.connect();
const reader = await connection.runAndReadAll(sql);
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
const [row] = reader.getRowObjects();
if (row === undefined || row.gradients === 0n || row.gradients !== row.joined) {
  process.stderr.write('the peer found no gradients, or gradients missing from the summary\n');
  process.exit(1);
}
writeFileSync(resultPath, `${seconds} ${row.times} ${row.sizes}\n`);
