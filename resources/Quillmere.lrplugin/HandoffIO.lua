--[[
Files of the handoff: whole reads with a byte cap (an empty file is an
error, not an empty text), new files that appear complete or not at all and
never replace another, and folder listings. What needs Lightroom's file
utilities goes through SDKAdapter.
]]

local SDKAdapter = require 'SDKAdapter'

local HandoffIO = {}

-- Path of the components below folder.
function HandoffIO.join(folder, ...)
  local path = folder
  for _, name in ipairs({ ... }) do path = SDKAdapter.childPath(path, name) end
  return path
end

-- The whole content of path, 1 to limit bytes; nil and why otherwise.
function HandoffIO.readFile(path, limit)
  if not SDKAdapter.isFile(path) then return nil, 'missing' end
  local file = io.open(path, 'rb')
  if not file then return nil, 'unreadable' end
  local bytes = file:read(limit + 1)
  file:close()
  if not bytes or #bytes == 0 then return nil, 'empty' end
  if #bytes > limit then return nil, 'too large' end
  return bytes
end

-- Writes bytes as folder/name through a hidden temporary file that is moved
-- into place only when complete; nil and 'exists' when the name is taken.
function HandoffIO.writeNewFile(folder, name, bytes)
  local target = HandoffIO.join(folder, name)
  if SDKAdapter.exists(target) then return nil, 'exists' end
  local temporary = HandoffIO.join(folder, string.format('.%s-%08x.tmp', name, math.random(0, 0x7fffffff)))
  local file = io.open(temporary, 'wb')
  if not file then return nil, 'cannot write in ' .. folder end
  local wrote = file:write(bytes)
  local closed = file:close()
  if not wrote or not closed then
    os.remove(temporary)
    return nil, 'cannot write ' .. temporary
  end
  if SDKAdapter.exists(target) then
    os.remove(temporary)
    return nil, 'exists'
  end
  local moved = SDKAdapter.move(temporary, target)
  if not moved then
    os.remove(temporary)
    return nil, 'cannot move ' .. temporary
  end
  return true
end

-- The names in folder, nil when it is not a folder.
function HandoffIO.list(folder)
  if not SDKAdapter.isFolder(folder) then return nil end
  return SDKAdapter.listNames(folder)
end

function HandoffIO.makeFolder(folder)
  if not SDKAdapter.isFolder(folder) then SDKAdapter.makeFolder(folder) end
end

return HandoffIO
