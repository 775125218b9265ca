using System;
using System.Text;
using Shop.Models;

namespace Shop
{
    /// <summary>
    /// Serves orders over HTTP. See <see cref="Order"/> for details.
    /// </summary>
    [ApiController]
    [Route("api/orders")]
    internal class OrdersController : ControllerBase, IDisposable
    {
        private readonly IOrderRepository _repo;

        public int Count { get; set; }

        // plain comment
        /// <summary>Gets the id.</summary>
        /// <param name="id">The id.</param>
        /// <returns>The order.</returns>
        [HttpGet("{id}")]
        private Order Get(int id)
        {
            var order = _repo.Find(id);
            if (order == null)
            {
                throw new KeyNotFoundException();
            }
            return order;
        }

        [HttpPut]
        private void Update(Order order) => _repo.Save(order);

        public OrdersController(IOrderRepository repo)
        {
            _repo = repo;
            Log("created");
        }

        public void Dispose() { }
    }

    public struct Point { public int X; }

    public interface IOrderRepository
    {
        Order Find(int id);
    }

    enum Kind { A, B }
}
