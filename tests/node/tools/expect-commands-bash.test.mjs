// The expect-shell table's commands rows on bash (see expect-table.mjs).
import { shellTable } from './expect-table.mjs';

shellTable('bash', 'commands');
