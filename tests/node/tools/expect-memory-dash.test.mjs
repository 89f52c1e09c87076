// The expect-shell table's memory rows on dash (see expect-table.mjs).
import { shellTable } from './expect-table.mjs';

shellTable('dash', 'memory');
