// The expect-shell table's passwords rows on bash (see expect-table.mjs).
import { shellTable } from './expect-table.mjs';

shellTable('bash', 'passwords');
