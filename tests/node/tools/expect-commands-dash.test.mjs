// The expect-shell table's commands rows on dash (see expect-table.mjs).
import { shellTable } from './expect-table.mjs';

shellTable('dash', 'commands');
